// Preloaded into the reference server's HTTP modes (node --import) so that they listen on
// 127.0.0.1 only: they would otherwise take every interface for the test's port. Started with
// PORT=0 the system picks a free port, and this says which one on stderr: a port chosen ahead
// and closed again could be taken by another test's server before this one binds it.
import net from "node:net";

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  if ((typeof args[0] === "number" || typeof args[0] === "string") && typeof args[1] !== "string") {
    args.splice(1, 0, "127.0.0.1");
  }
  this.once("listening", () => {
    process.stderr.write(`loopback port ${this.address().port}\n`);
  });
  return listen.apply(this, args);
};
