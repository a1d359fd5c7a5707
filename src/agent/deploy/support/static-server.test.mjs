import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { createStaticServer, listenPort, requestedPath } from "./static-server.mjs";

// Sends the raw request target as given, so that ".." and encoded segments reach the server.
function get(port, target) {
  return new Promise((resolve, reject) => {
    const req = request({ host: "127.0.0.1", port, path: target, method: "GET" }, (res) => {
      const chunks = [];
      res.on("data", (chunk) => chunks.push(chunk));
      res.on("end", () =>
        resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }),
      );
    });
    req.on("error", reject);
    req.end();
  });
}

describe("static site server", () => {
  let base;
  let server;
  let port;

  before(async () => {
    base = mkdtempSync(path.join(tmpdir(), "static-server-"));
    const root = path.join(base, "dist");
    mkdirSync(path.join(root, "assets"), { recursive: true });
    mkdirSync(path.join(root, "docs"));
    mkdirSync(path.join(root, "empty"));
    writeFileSync(path.join(root, "index.html"), "<p>app</p>");
    writeFileSync(path.join(root, "assets", "app.js"), "run()");
    writeFileSync(path.join(root, "assets", "site.css"), "p{}");
    writeFileSync(path.join(root, "assets", "logo.svg"), "<svg/>");
    writeFileSync(path.join(root, "assets", "data.json"), "{}");
    writeFileSync(path.join(root, "assets", "font.woff2"), "font");
    writeFileSync(path.join(root, "docs", "index.html"), "<p>docs</p>");
    writeFileSync(path.join(base, "secret.txt"), "outside");
    mkdirSync(path.join(base, "outside-dir"));
    writeFileSync(path.join(base, "outside-dir", "index.html"), "outside index");
    symlinkSync(path.join(base, "secret.txt"), path.join(root, "leak.txt"));
    symlinkSync(path.join(base, "outside-dir"), path.join(root, "leakdir"));
    symlinkSync(path.join(root, "assets", "app.js"), path.join(root, "alias.js"));
    server = createStaticServer(root);
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    port = server.address().port;
  });

  after(() => {
    server.close();
    rmSync(base, { recursive: true, force: true });
  });

  test("serves files with their content type and nosniff", async () => {
    const cases = [
      ["/", "<p>app</p>", "text/html; charset=utf-8"],
      ["/assets/app.js", "run()", "text/javascript"],
      ["/assets/site.css", "p{}", "text/css"],
      ["/assets/logo.svg", "<svg/>", "image/svg+xml"],
      ["/assets/data.json", "{}", "application/json"],
      ["/assets/font.woff2", "font", "application/octet-stream"],
      ["/docs", "<p>docs</p>", "text/html; charset=utf-8"],
      ["/docs/", "<p>docs</p>", "text/html; charset=utf-8"],
      ["/alias.js", "run()", "text/javascript"],
      ["/assets/app.js?v=3#x", "run()", "text/javascript"],
      ["/assets%2Fapp.js", "run()", "text/javascript"],
    ];
    for (const [target, body, type] of cases) {
      const answer = await get(port, target);
      assert.equal(answer.status, 200, target);
      assert.equal(answer.body, body, target);
      assert.equal(answer.headers["content-type"], type, target);
      assert.equal(answer.headers["x-content-type-options"], "nosniff", target);
    }
  });

  test("never serves a file outside the root, answering with the index page", async () => {
    const targets = [
      "/../secret.txt",
      "/..%2Fsecret.txt",
      "/%2e%2e/%2e%2e/secret.txt",
      "/assets/..%2F..%2Fsecret.txt",
      "/leak.txt",
      "/%6c%65%61%6b.txt",
      "/leakdir/",
      "/leakdir/index.html",
      "/..\\secret.txt",
    ];
    for (const target of targets) {
      const answer = await get(port, target);
      assert.equal(answer.status, 200, target);
      assert.equal(answer.body, "<p>app</p>", target);
      assert.equal(answer.headers["content-type"], "text/html; charset=utf-8", target);
    }
  });

  test("an unknown route or a directory without index falls back to index.html", async () => {
    for (const target of ["/settings/profile", "/empty", "/assets/missing.js"]) {
      const answer = await get(port, target);
      assert.equal(answer.status, 200, target);
      assert.equal(answer.body, "<p>app</p>", target);
      assert.equal(answer.headers["content-type"], "text/html; charset=utf-8", target);
    }
  });

  test("a malformed encoding answers 404", async () => {
    const answer = await get(port, "/%E0%A4%A");
    assert.equal(answer.status, 404);
    assert.equal(answer.body, "Not Found");
  });

  test("without an index page a missing file answers 404", async () => {
    const bare = mkdtempSync(path.join(tmpdir(), "static-server-bare-"));
    writeFileSync(path.join(bare, "only.txt"), "x");
    const other = createStaticServer(bare);
    await new Promise((resolve) => other.listen(0, "127.0.0.1", resolve));
    try {
      const missing = await get(other.address().port, "/nothing");
      assert.equal(missing.status, 404);
      assert.equal(missing.body, "Not Found");
      const present = await get(other.address().port, "/only.txt");
      assert.equal(present.body, "x");
    } finally {
      other.close();
      rmSync(bare, { recursive: true, force: true });
    }
  });
});

test("request paths are decoded, normalised and rooted", () => {
  const cases = [
    ["/", "index.html"],
    ["/a/b.js", "a/b.js"],
    ["/a/../b.js", "b.js"],
    ["/%2e%2e/x", "x"],
    ["/..%2F..%2Fetc/passwd", "etc/passwd"],
    ["/a//b", "a/b"],
    ["/%5C%5Cserver", "server"],
  ];
  for (const [url, expected] of cases) assert.equal(requestedPath(url), expected, url);
});

test("PORT is a decimal port, 3000 when unset", () => {
  assert.equal(listenPort(undefined), 3000);
  assert.equal(listenPort("8080"), 8080);
  for (const bad of ["http", "80 80", "-1", "70000", "0x50"]) {
    assert.throws(() => listenPort(bad), /Invalid PORT/, bad);
  }
});
