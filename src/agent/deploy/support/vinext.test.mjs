import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { flattenPlugins, nodeTargetPlugin, tavrinVinextConfig } from "./vinext-config.mjs";
import { prepare, verifyOutput } from "./vinext-prepare.mjs";
import { serverPort } from "./vinext-start.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));

function project(files) {
  const directory = mkdtempSync(path.join(tmpdir(), "vinext-test-"));
  for (const [name, content] of Object.entries(files)) {
    mkdirSync(path.dirname(path.join(directory, name)), { recursive: true });
    writeFileSync(path.join(directory, name), content);
  }
  return directory;
}

const read = (directory, name) => readFileSync(path.join(directory, name), "utf8");
const quiet = () => {};

describe("vinext prepare", () => {
  test("moves the project config aside and points Vite at the adapter config", () => {
    const directory = project({
      "vite.config.ts": "export default {}",
      "package.json": JSON.stringify({ name: "app", scripts: { build: "  vite build " } }),
    });
    const lines = [];
    prepare(directory, (line) => lines.push(line));
    assert.equal(read(directory, ".tavrin-original-vite.config.ts"), "export default {}");
    assert.equal(existsSync(path.join(directory, "vite.config.ts")), false);
    assert.deepEqual(JSON.parse(read(directory, ".tavrin-vinext-source.json")),
      { original: ".tavrin-original-vite.config.ts" });
    assert.equal(read(directory, "vite.config.mts"),
      'export { default } from "./.tavrin-vinext-config.mjs";\n');
    assert.equal(read(directory, "package.json"),
      JSON.stringify({ name: "app", scripts: { build: "vinext build" } }, null, 2) + "\n");
    assert.deepEqual(lines, ["[Tavrin] Building Vinext for Node.js; source files on your Mac are unchanged."]);
    rmSync(directory, { recursive: true, force: true });
  });

  test("the build script becomes vinext build only where it is absent or plain vite build", () => {
    const cases = [
      [{}, { build: "vinext build" }],
      [{ scripts: { start: "x" } }, { start: "x", build: "vinext build" }],
      [{ scripts: { build: "vite build" } }, { build: "vinext build" }],
      [{ scripts: { build: "vite build --mode staging" } }, { build: "vite build --mode staging" }],
      [{ scripts: { build: "vinext build && node post.js" } }, { build: "vinext build && node post.js" }],
    ];
    for (const [manifest, scripts] of cases) {
      const directory = project({ "package.json": JSON.stringify(manifest) });
      prepare(directory, quiet);
      assert.deepEqual(JSON.parse(read(directory, "package.json")).scripts, scripts);
      assert.deepEqual(JSON.parse(read(directory, ".tavrin-vinext-source.json")), { original: null });
      rmSync(directory, { recursive: true, force: true });
    }
  });

  test("two Vite configs or a reserved file stop the build before anything changes", () => {
    const cases = [
      [{ "vite.config.js": "", "vite.config.mts": "" },
        "[Tavrin Vinext] Multiple Vite config files were found. Keep one active Vite config or supply a Dockerfile."],
      [{ "vite.config.js": "", ".tavrin-vinext-source.json": "{}" },
        "[Tavrin Vinext] The project contains a reserved Tavrin build filename."],
      [{ ".tavrin-vinext-source.json": "{}" },
        "[Tavrin Vinext] The project contains a reserved Tavrin build filename."],
      [{ "vite.config.cjs": "", ".tavrin-original-vite.config.cjs": "" },
        "[Tavrin Vinext] The project contains a reserved Tavrin build filename."],
    ];
    for (const [files, message] of cases) {
      const directory = project({ "package.json": "{}", ...files });
      assert.throws(() => prepare(directory, quiet), { message });
      assert.equal(existsSync(path.join(directory, "vite.config.mts")), "vite.config.mts" in files);
      assert.equal(read(directory, "package.json"), "{}");
      rmSync(directory, { recursive: true, force: true });
    }
  });

  test("the program fails the image build with the message", () => {
    const directory = project({ "package.json": "{}", "vite.config.js": "", "vite.config.ts": "" });
    const run = spawnSync(process.execPath, [path.join(HERE, "vinext-prepare.mjs")],
      { cwd: directory, encoding: "utf8" });
    assert.equal(run.status, 1);
    assert.match(run.stderr, /^\[Tavrin Vinext\] Multiple Vite config files were found\./);
    rmSync(directory, { recursive: true, force: true });
  });
});

describe("vinext output verification", () => {
  test("a Node server and browser assets pass; anything less fails", () => {
    const server = "[Tavrin Vinext] The build did not produce a Vinext Node server in dist/server. Use vinext build; custom output directories and Worker-only builds need a Dockerfile.";
    const client = "[Tavrin Vinext] The build is missing its browser assets in dist/client.";
    const cases = [
      [{ "dist/server/index.js": "x", "dist/client/a.js": "" }, null],
      [{ "dist/server/entry.js": "x", "dist/client/a.js": "" }, null],
      [{ "dist/server/index.js": "x" }, client],
      [{ "dist/server/index.js": "", "dist/client/a.js": "" }, server],
      [{ "dist/server/other.js": "x", "dist/client/a.js": "" }, server],
      [{ "dist/server/index.js/inner": "x", "dist/client/a.js": "" }, server],
    ];
    for (const [files, message] of cases) {
      const directory = project(files);
      const lines = [];
      if (message === null) {
        verifyOutput(directory, (line) => lines.push(line));
        assert.deepEqual(lines, ["[Tavrin] Verified Vinext server and browser output."]);
      } else {
        assert.throws(() => verifyOutput(directory, quiet), { message }, JSON.stringify(files));
      }
      rmSync(directory, { recursive: true, force: true });
    }
  });
});

describe("vinext config", () => {
  const vinextPlugins = () => [{ name: "vinext:core" }, [Promise.resolve({ name: "vinext:rsc" })]];

  function configFor(original, projectConfig, extra = {}) {
    const directory = project({ ".tavrin-vinext-source.json": JSON.stringify({ original }) });
    const loads = [];
    const result = tavrinVinextConfig({ command: "build", mode: "production" }, {
      directory,
      workingDirectory: directory,
      loadProjectConfig: async (env, file, root) => {
        loads.push([env.command, path.basename(file), root === directory]);
        return projectConfig;
      },
      loadVinextPlugins: vinextPlugins,
      ...extra,
    });
    return { directory, loads, result };
  }

  test("keeps the project's plugins and settings, drops Cloudflare ones, adds Vinext first-party", async () => {
    const projectConfig = {
      define: { FLAG: "1" },
      server: { port: 1 },
      plugins: [
        { name: "react" },
        [null, false, Promise.resolve([{ name: "sites" }, { name: "mdx" }])],
        { name: "vite-plugin-cloudflare" },
        { name: "vite-plugin-cloudflare:workers" },
      ],
    };
    const { directory, loads, result } = configFor(".tavrin-original-vite.config.ts", projectConfig);
    const config = await result;
    assert.deepEqual(loads, [["build", ".tavrin-original-vite.config.ts", true]]);
    assert.deepEqual(config.plugins.map((plugin) => plugin.name),
      ["tavrin:node-target", "react", "mdx", "vinext:core", "vinext:rsc"]);
    assert.equal(config.plugins[0].enforce, "pre");
    assert.deepEqual(config.plugins[0].config(), { define: { FLAG: "1" } });
    assert.deepEqual(config.server, { port: 1 });
    rmSync(directory, { recursive: true, force: true });
  });

  test("a project that already has the Vinext plugins gets no second copy", async () => {
    const { directory, result } = configFor(".tavrin-original-vite.config.js",
      { plugins: [{ name: "vinext:core" }] });
    assert.deepEqual((await result).plugins.map((plugin) => plugin.name),
      ["tavrin:node-target", "vinext:core"]);
    rmSync(directory, { recursive: true, force: true });
  });

  test("without a project config the Vinext plugins alone follow the node target", async () => {
    const { directory, loads, result } = configFor(null, null);
    assert.deepEqual((await result).plugins.map((plugin) => plugin.name),
      ["tavrin:node-target", "vinext:core", "vinext:rsc"]);
    assert.deepEqual(loads, []);
    rmSync(directory, { recursive: true, force: true });
  });

  test("an unloadable config or a foreign root fails", async () => {
    const cases = [
      [null, "[Tavrin Vinext] Could not load the project Vite config."],
      [{ root: "site" }, "[Tavrin Vinext] Deploy the application root folder, or supply a Dockerfile for a custom Vite root."],
      [{ root: "/" }, "[Tavrin Vinext] Deploy the application root folder, or supply a Dockerfile for a custom Vite root."],
    ];
    for (const [projectConfig, message] of cases) {
      const { directory, result } = configFor(".tavrin-original-vite.config.js", projectConfig);
      await assert.rejects(result, { message });
      rmSync(directory, { recursive: true, force: true });
    }
    const { directory, result } = configFor(".tavrin-original-vite.config.js", { root: "./" });
    await result;
    rmSync(directory, { recursive: true, force: true });
  });

  test("the node target refuses Cloudflare runtime imports and marks the output a module", () => {
    const directory = project({ "dist/package.json": JSON.stringify({ name: "server" }) });
    const plugin = nodeTargetPlugin({}, directory);
    for (const source of ["cloudflare:workers", "@cloudflare/next-on-pages"]) {
      assert.throws(() => plugin.resolveId(source), /imports a Cloudflare runtime API/, source);
    }
    assert.equal(plugin.resolveId("@cloudflare/kv-asset-handler"), null);
    assert.equal(plugin.resolveId("react"), null);
    plugin.writeBundle();
    assert.equal(read(directory, "dist/package.json"),
      JSON.stringify({ name: "server", type: "module" }, null, 2) + "\n");
    const fresh = project({});
    nodeTargetPlugin({}, fresh).writeBundle();
    assert.equal(read(fresh, "dist/package.json"), '{\n  "type": "module"\n}\n');
    rmSync(directory, { recursive: true, force: true });
    rmSync(fresh, { recursive: true, force: true });
  });

  test("plugins are flattened through arrays and promises", async () => {
    const a = { name: "a" };
    const b = { name: "b" };
    assert.deepEqual(await flattenPlugins([a, [Promise.resolve([b, undefined])], 0]), [a, b]);
    assert.deepEqual(await flattenPlugins(undefined), []);
  });
});

test("vinext start takes PORT as a port number, 3000 when unset", () => {
  assert.equal(serverPort(undefined), 3000);
  assert.equal(serverPort("8080"), 8080);
  for (const bad of ["", "0", "65536", "80.5", "http"]) {
    assert.throws(() => serverPort(bad), { message: "Invalid PORT" }, bad);
  }
});
