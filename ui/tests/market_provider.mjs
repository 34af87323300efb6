// A loopback skill market in the default market's JSON forms: a paged list, search, a skill's
// detail and file list, and its archive as a real zip (stored entries).
import http from "node:http";
import zlib from "node:zlib";

// A zip archive of the given files, stored without compression.
export function zipOf(files) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, text] of Object.entries(files)) {
    const data = Buffer.from(text);
    const nameBuf = Buffer.from(name);
    const crc = zlib.crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBuf.length, 26);
    locals.push(local, nameBuf, data);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBuf.length, 28);
    central.writeUInt32LE(offset, 42);
    centrals.push(central, nameBuf);
    offset += 30 + nameBuf.length + data.length;
  }
  const dir = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(centrals.length / 2, 8);
  end.writeUInt16LE(centrals.length / 2, 10);
  end.writeUInt32LE(dir.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, dir, end]);
}

export function skillText(slug) {
  return `---\nname: ${slug}\ndescription: The ${slug} skill\n---\nUse it <b>carefully</b>.\n`;
}

export function startMarket(slugs) {
  const item = (slug) => ({ slug, name: slug, description: `The ${slug} skill`, version: "1.0.0", ownerName: "alice", downloads: 1 });
  const requests = [];
  const send = (res, status, body, type = "application/json") => {
    res.writeHead(status, { "Content-Type": type });
    res.end(type === "application/json" ? JSON.stringify(body) : body);
  };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    requests.push(url);
    const p = url.pathname;
    if (p === "/api/skills") {
      const page = Number(url.searchParams.get("page") || 1);
      const size = Number(url.searchParams.get("pageSize") || 20);
      return send(res, 200, { code: 0, message: "", data: { total: slugs.length, skills: slugs.slice((page - 1) * size, page * size).map(item) } });
    }
    if (p === "/api/v1/search") {
      const q = url.searchParams.get("q") ?? "";
      return send(res, 200, { results: slugs.filter((s) => s.includes(q)).map(item) });
    }
    if (p === "/api/v1/download") {
      const slug = url.searchParams.get("slug") ?? "";
      if (!slugs.includes(slug)) return send(res, 404, "not found", "text/plain");
      return send(res, 200, zipOf({ "SKILL.md": skillText(slug) }), "application/zip");
    }
    const m = p.match(/^\/api\/v1\/skills\/([^/]+)(\/files|\/evaluation)?$/);
    if (m && slugs.includes(m[1])) {
      if (m[2] === "/files") return send(res, 200, { files: [{ path: "SKILL.md", size: skillText(m[1]).length }] });
      if (m[2] === "/evaluation") return send(res, 200, null);
      return send(res, 200, { skill: item(m[1]), owner: { handle: "alice", displayName: "" }, latestVersion: { version: "1.0.0" } });
    }
    send(res, 404, "not found", "text/plain");
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () =>
      resolve({
        url: `http://127.0.0.1:${server.address().port}`,
        requests,
        close: () => new Promise((r) => (server.closeAllConnections?.(), server.close(() => r()))),
      }),
    ),
  );
}
