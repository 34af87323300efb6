// Preloaded into the reference server's HTTP modes (node --import) so that they listen on
// 127.0.0.1 only: they would otherwise take every interface for the test's port.
import net from "node:net";

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  if ((typeof args[0] === "number" || typeof args[0] === "string") && typeof args[1] !== "string") {
    args.splice(1, 0, "127.0.0.1");
  }
  return listen.apply(this, args);
};
