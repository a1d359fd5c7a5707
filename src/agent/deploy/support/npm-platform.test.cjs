"use strict";

const assert = require("node:assert/strict");
const { spawnSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { describe, test } = require("node:test");

const {
  RecoveryError,
  findMissingPlatformGroups,
  planPlatformAdditions,
  recoverPlatformDependencies,
} = require("./npm-platform.cjs");

const PROGRAM = path.join(__dirname, "npm-platform.cjs");
const REGISTRY = "https://registry.npmjs.org/";

function record(name, version, extra = {}) {
  return {
    version,
    resolved: `${REGISTRY}${name}/-/${name.split("/").pop()}-${version}.tgz`,
    integrity: `sha512-${name}-${version}`,
    ...extra,
  };
}

function platformRecord(name, version, extra = {}) {
  return record(name, version, { optional: true, os: ["linux"], cpu: ["x64"], ...extra });
}

// A project lock in which esbuild wants two platform packages and only the Mac one is locked.
function macLock() {
  return {
    name: "app",
    version: "1.0.0",
    lockfileVersion: 3,
    requires: true,
    packages: {
      "": { name: "app", version: "1.0.0", devDependencies: { esbuild: "0.21.5" } },
      "node_modules/esbuild": record("esbuild", "0.21.5", {
        dev: true,
        optionalDependencies: {
          "@esbuild/darwin-arm64": "0.21.5",
          "@esbuild/linux-x64": "0.21.5",
          "@esbuild/ranged": "^0.21.0",
          "bad..name": "1.0.0",
        },
      }),
      "node_modules/@esbuild/darwin-arm64": record("@esbuild/darwin-arm64", "0.21.5", {
        dev: true, optional: true, os: ["darwin"], cpu: ["arm64"],
      }),
    },
  };
}

function resolvedLock(packages) {
  return { name: "tavrin-platform-resolution", lockfileVersion: 3, packages };
}

function tempProject(files) {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), "npm-platform-test-"));
  for (const [name, content] of Object.entries(files)) {
    fs.writeFileSync(path.join(directory, name),
      typeof content === "string" ? content : JSON.stringify(content, null, 2));
  }
  return directory;
}

describe("finding groups", () => {
  test("an entry with a missing exact optional package forms a group of its exact wants", () => {
    assert.deepEqual(findMissingPlatformGroups(macLock()), [{
      key: "node_modules/esbuild",
      wanted: { "@esbuild/darwin-arm64": "0.21.5", "@esbuild/linux-x64": "0.21.5" },
    }]);
  });

  test("locks that need nothing or cannot be read this way give no group", () => {
    const complete = macLock();
    complete.packages["node_modules/@esbuild/linux-x64"] = platformRecord("@esbuild/linux-x64", "0.21.5");
    const versionOne = { ...macLock(), lockfileVersion: 1 };
    const noPackages = { lockfileVersion: 3, dependencies: {} };
    const linked = macLock();
    linked.packages["node_modules/esbuild"].link = true;
    const unsafe = macLock();
    unsafe.packages["node_modules/../esbuild"] = unsafe.packages["node_modules/esbuild"];
    delete unsafe.packages["node_modules/esbuild"];
    for (const lock of [complete, versionOne, noPackages, linked, unsafe]) {
      assert.deepEqual(findMissingPlatformGroups(lock), []);
    }
  });

  test("installed means found by the node_modules lookup at exactly that version", () => {
    const lock = {
      lockfileVersion: 2,
      packages: {
        "": { optionalDependencies: { top: "v1.0.0" } },
        "node_modules/top": record("top", "1.0.0"),
        "node_modules/a": record("a", "1.0.0", { optionalDependencies: { top: "2.0.0" } }),
        "node_modules/b": record("b", "1.0.0", { optionalDependencies: { top: "2.0.0" } }),
        "node_modules/b/node_modules/top": record("top", "2.0.0"),
        "node_modules/b/node_modules/c": record("c", "1.0.0", { optionalDependencies: { top: "2.0.0" } }),
      },
    };
    // The root finds top 1.0.0, b and c find b's own 2.0.0; only a misses its version.
    assert.deepEqual(findMissingPlatformGroups(lock).map((group) => group.key), ["node_modules/a"]);
  });
});

describe("planning additions", () => {
  const group = () => findMissingPlatformGroups(macLock())[0];
  const resolved = (linuxExtra = {}, extraPackages = {}) => resolvedLock({
    "": { optionalDependencies: group().wanted },
    "node_modules/@esbuild/darwin-arm64": record("@esbuild/darwin-arm64", "0.21.5", {
      optional: true, os: ["darwin"], cpu: ["arm64"],
    }),
    "node_modules/@esbuild/linux-x64": platformRecord("@esbuild/linux-x64", "0.21.5", linuxExtra),
    ...extraPackages,
  });

  test("missing records are hoisted, optional, and dev as their entry is", () => {
    const additions = planPlatformAdditions(macLock().packages, group(), resolved({ devOptional: true }));
    assert.deepEqual([...additions], [[
      "node_modules/@esbuild/linux-x64",
      { ...platformRecord("@esbuild/linux-x64", "0.21.5"), optional: true, dev: true },
    ]]);
  });

  test("dependencies of a platform package come along, found as Node finds them", () => {
    const additions = planPlatformAdditions(macLock().packages, group(), resolved(
      { dependencies: { helper: "^1.0.0" }, optionalDependencies: { extra: "1.0.0" } },
      {
        "node_modules/@esbuild/linux-x64/node_modules/helper": record("helper", "1.2.0", {
          peerDependencies: { host: "*" }, peerDependenciesMeta: { host: { optional: true } },
        }),
      },
    ));
    assert.deepEqual([...additions.keys()], [
      "node_modules/@esbuild/linux-x64",
      "node_modules/@esbuild/linux-x64/node_modules/helper",
    ]);
  });

  test("records that clash at the hoisted place go below the entry", () => {
    const packages = macLock().packages;
    packages["node_modules/helper"] = record("helper", "0.9.0");
    const additions = planPlatformAdditions(packages, group(), resolved(
      { dependencies: { helper: "1.2.0" } },
      { "node_modules/helper": record("helper", "1.2.0") },
    ));
    assert.deepEqual([...additions.keys()], [
      "node_modules/esbuild/node_modules/@esbuild/linux-x64",
      "node_modules/esbuild/node_modules/helper",
    ]);
  });

  test("a wanted package already below the entry's own node_modules keeps the group local", () => {
    const packages = macLock().packages;
    packages["node_modules/esbuild/node_modules/@esbuild/darwin-arm64"] =
      packages["node_modules/@esbuild/darwin-arm64"];
    delete packages["node_modules/@esbuild/darwin-arm64"];
    const additions = planPlatformAdditions(packages, group(), resolved());
    assert.deepEqual([...additions.keys()], ["node_modules/esbuild/node_modules/@esbuild/linux-x64"]);
  });

  test("packages without os and cpu are left alone", () => {
    const plain = resolved();
    delete plain.packages["node_modules/@esbuild/linux-x64"].cpu;
    assert.equal(planPlatformAdditions(macLock().packages, group(), plain).size, 0);
  });

  test("additions that would change the lock or trust unchecked artifacts fail", () => {
    const belowOwn = macLock().packages;
    belowOwn["node_modules/esbuild/node_modules/@esbuild/linux-x64"] =
      platformRecord("@esbuild/linux-x64", "0.20.0");
    const takenBelow = macLock().packages;
    takenBelow["node_modules/helper"] = record("helper", "0.9.0");
    takenBelow["node_modules/esbuild/node_modules/helper"] = record("helper", "0.8.0");
    const withHelper = resolved({ dependencies: { helper: "1.2.0" } },
      { "node_modules/helper": record("helper", "1.2.0") });

    const cases = [
      ["version changed", macLock().packages, resolved({ version: "0.21.6" }),
        "Native dependency resolution changed a declared version."],
      ["integrity changed", macLock().packages, (() => {
        const lock = resolved();
        lock.packages["node_modules/@esbuild/darwin-arm64"].integrity = "sha512-other";
        return lock;
      })(), "Native recovery would change an existing locked package integrity."],
      ["other version below the entry", belowOwn, resolved(),
        "Native recovery would replace an existing locked package; repair the source lockfile."],
      ["destination taken", takenBelow, withHelper,
        "Native recovery would replace an existing locked package; repair the source lockfile."],
      ["no integrity", macLock().packages, resolved({ integrity: undefined }),
        "Native dependency metadata is incomplete; Tavrin will not guess package contents."],
      ["a link", macLock().packages, resolved({ link: true }),
        "Native dependency metadata is incomplete; Tavrin will not guess package contents."],
      ["plain http", macLock().packages, resolved({ resolved: "http://registry.example/x.tgz" }),
        "Native recovery requires an HTTPS package artifact without embedded credentials."],
      ["credentials", macLock().packages, resolved({ resolved: "https://user:pw@registry.example/x.tgz" }),
        "Native recovery requires an HTTPS package artifact without embedded credentials."],
      ["query", macLock().packages, resolved({ resolved: "https://registry.example/x.tgz?token=1" }),
        "Native recovery requires an HTTPS package artifact without embedded credentials."],
      ["invalid dependency name", macLock().packages, resolved({ dependencies: { "../up": "1.0.0" } }),
        "Invalid native dependency metadata."],
      ["missing required dependency", macLock().packages, resolved({ dependencies: { gone: "1.0.0" } }),
        "A required native package dependency could not be resolved."],
    ];
    for (const [label, packages, lock, message] of cases) {
      assert.throws(() => planPlatformAdditions(packages, group(), lock),
        (error) => error instanceof RecoveryError && error.message === message, label);
    }
  });
});

describe("recovery in a project folder", () => {
  test("adds the records, writes the lock with two-space indentation and reports", () => {
    const directory = tempProject({ "package.json": { name: "app" }, "package-lock.json": macLock() });
    const lines = [];
    const seen = [];
    const added = recoverPlatformDependencies(directory, {
      platform: "linux/amd64",
      log: (line) => lines.push(line),
      resolve: (wanted) => {
        seen.push(wanted);
        return resolvedLock({
          "node_modules/@esbuild/linux-x64": platformRecord("@esbuild/linux-x64", "0.21.5"),
        });
      },
    });
    assert.equal(added, 1);
    assert.deepEqual(seen, [{ "@esbuild/darwin-arm64": "0.21.5", "@esbuild/linux-x64": "0.21.5" }]);
    const text = fs.readFileSync(path.join(directory, "package-lock.json"), "utf8");
    const expected = macLock();
    expected.packages["node_modules/@esbuild/linux-x64"] = {
      ...platformRecord("@esbuild/linux-x64", "0.21.5"), dev: true,
    };
    assert.equal(text, JSON.stringify(expected, null, 2) + "\n");
    assert.deepEqual(lines, ["[Tavrin] Completed 1 missing platform-specific optional package records for the linux/amd64 build. Existing locked packages and Mac source are unchanged."]);
    fs.rmSync(directory, { recursive: true, force: true });
  });

  test("the shrinkwrap file wins over package-lock.json", () => {
    const directory = tempProject({
      "npm-shrinkwrap.json": macLock(),
      "package-lock.json": { lockfileVersion: 3, packages: {} },
    });
    const added = recoverPlatformDependencies(directory, {
      log: () => {},
      resolve: () => resolvedLock({
        "node_modules/@esbuild/linux-x64": platformRecord("@esbuild/linux-x64", "0.21.5"),
      }),
    });
    assert.equal(added, 1);
    assert.ok(JSON.parse(fs.readFileSync(path.join(directory, "npm-shrinkwrap.json"), "utf8"))
      .packages["node_modules/@esbuild/linux-x64"]);
    fs.rmSync(directory, { recursive: true, force: true });
  });

  test("untouched and silent lock files, and the overrides notice", () => {
    const complete = macLock();
    complete.packages["node_modules/@esbuild/linux-x64"] = platformRecord("@esbuild/linux-x64", "0.21.5");
    const cases = [
      ["version 1", { "package.json": {}, "package-lock.json": { ...macLock(), lockfileVersion: 1 } }, []],
      ["complete", { "package.json": {}, "package-lock.json": complete }, []],
      ["no lock", { "package.json": {} }, []],
      ["empty overrides", { "package.json": { overrides: {} }, "package-lock.json": complete }, []],
      ["overrides", { "package.json": { overrides: { esbuild: "0.21.5" } }, "package-lock.json": macLock() },
        ["[Tavrin] Dependency overrides require complete platform lock records; automatic native recovery was not applied."]],
    ];
    for (const [label, files, expectedLines] of cases) {
      const directory = tempProject(files);
      const before = fs.existsSync(path.join(directory, "package-lock.json"))
        ? fs.readFileSync(path.join(directory, "package-lock.json"), "utf8") : null;
      const lines = [];
      const added = recoverPlatformDependencies(directory, {
        log: (line) => lines.push(line),
        resolve: () => assert.fail(`${label}: nothing should be resolved`),
      });
      assert.equal(added, 0, label);
      assert.deepEqual(lines, expectedLines, label);
      if (before !== null) {
        assert.equal(fs.readFileSync(path.join(directory, "package-lock.json"), "utf8"), before, label);
      }
      fs.rmSync(directory, { recursive: true, force: true });
    }
  });

  test("a failure stops the program with status 1 and the reason", () => {
    const directory = tempProject({ "package.json": {}, "package-lock.json": "{ not json" });
    const run = spawnSync(process.execPath, [PROGRAM], { cwd: directory, encoding: "utf8" });
    assert.equal(run.status, 1);
    assert.match(run.stderr, /^\[Tavrin\] Native dependency recovery stopped: \S/);
    assert.equal(fs.readFileSync(path.join(directory, "package-lock.json"), "utf8"), "{ not json");
    fs.rmSync(directory, { recursive: true, force: true });
  });

  test("the program resolves a missing platform package with npm from the registry", () => {
    const lock = {
      name: "app",
      lockfileVersion: 3,
      requires: true,
      packages: { "": { name: "app", optionalDependencies: { "@esbuild/linux-x64": "0.21.5" } } },
    };
    const directory = tempProject({
      "package.json": { name: "app", optionalDependencies: { "@esbuild/linux-x64": "0.21.5" } },
      "package-lock.json": lock,
    });
    // As in a build container: npm's own defaults, whatever this machine's npm configuration says.
    const run = spawnSync(process.execPath, [PROGRAM], {
      cwd: directory,
      encoding: "utf8",
      env: { ...process.env, npm_config_omit_lockfile_registry_resolved: "false" },
    });
    assert.equal(run.status, 0, run.stderr);
    assert.match(run.stdout, /\[Tavrin\] Completed 1 missing platform-specific optional package records for the linux\/\S+ build\./);
    const added = JSON.parse(fs.readFileSync(path.join(directory, "package-lock.json"), "utf8"))
      .packages["node_modules/@esbuild/linux-x64"];
    assert.equal(added.version, "0.21.5");
    assert.equal(added.optional, true);
    assert.equal(added.resolved, "https://registry.npmjs.org/@esbuild/linux-x64/-/linux-x64-0.21.5.tgz");
    assert.equal(added.integrity,
      "sha512-1rYdTpyv03iycF1+BhzrzQJCdOuAOtaqHTWJZCWvijKD2N5Xu0TtVC8/+1faWqcP9iBCWOmjmhoH94dH82BxPQ==");
    fs.rmSync(directory, { recursive: true, force: true });
  });
});
