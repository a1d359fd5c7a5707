// Checks the local managed-build base images that scripts/base-images made, against the engine
// of the tests: the catalog it wrote, the tools each image ships, a real dependency install
// through this machine's certificate authorities, and these support programs on each image's
// own Node.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { fileURLToPath } from "node:url";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const catalogPath = process.env.TAVRIN_TEST_MANAGED_BUILD_CATALOG;
const engine = process.env.TAVRIN_TEST_DOCKER_HOST;
const skip = !catalogPath || !engine
  ? "TAVRIN_TEST_MANAGED_BUILD_CATALOG or TAVRIN_TEST_DOCKER_HOST is unset (scripts/test sets both)"
  : false;

function docker(args, options = {}) {
  const run = spawnSync("docker", args, {
    encoding: "utf8",
    env: { ...process.env, DOCKER_HOST: engine },
    timeout: 300_000,
    ...options,
  });
  if (run.error) throw run.error;
  return run;
}

// Runs `script` with sh in a fresh container of `image` as the catalog's user.
function inImage(image, script, extra = []) {
  const name = "base-images-test-" + randomBytes(6).toString("hex");
  return docker(["run", "--rm", "--name", name, "--user", image.user, ...extra,
    image.reference, "sh", "-c", script]);
}

const EXACT = /^[0-9]+\.[0-9]+\.[0-9]+$/;

function isPinned(reference) {
  if (/[ \n]/.test(reference)) return false;
  const at = reference.lastIndexOf("@sha256:");
  if (at < 0) return false;
  const name = reference.slice(0, at);
  return name.includes(".") && !name.includes("@") &&
    /^[0-9a-f]{64}$/.test(reference.slice(at + "@sha256:".length));
}

describe("local managed-build base images", { skip }, () => {
  const text = skip ? "" : readFileSync(catalogPath, "utf8");
  const catalog = skip ? { images: [] } : JSON.parse(text);
  const engineArch = skip ? "" : docker(["version", "--format", "{{.Server.Arch}}"]).stdout.trim();

  test("the catalog document follows the catalog rules", () => {
    assert.deepEqual(Object.keys(catalog), ["schema", "catalog_version", "generated_at", "images"]);
    assert.equal(catalog.schema, "tavrin.managed-build-catalog.v1");
    assert.ok(Number.isInteger(catalog.catalog_version) && catalog.catalog_version > 0);
    assert.match(catalog.generated_at, /^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$/);
    assert.ok(!Number.isNaN(Date.parse(catalog.generated_at)));
    assert.deepEqual(catalog.images.map((image) => image.node_major).sort(), [22, 24]);
    for (const image of catalog.images) {
      assert.deepEqual(Object.keys(image), ["node_major", "reference", "architecture", "user",
        "npm_version", "pnpm_versions", "yarn_versions"]);
      assert.equal(image.architecture, engineArch);
      assert.equal(image.user, "10001:10001");
      assert.ok(isPinned(image.reference), image.reference);
      assert.match(image.npm_version, EXACT);
      for (const list of [image.pnpm_versions, image.yarn_versions]) {
        assert.ok(list.length > 0);
        assert.equal(new Set(list).size, list.length);
        for (const version of list) assert.match(version, EXACT);
      }
    }
    assert.ok(text.endsWith("}\n") && text.startsWith('{\n  "schema": '), "two-space layout");
  });

  test("the engine holds each image by its pinned reference, for its platform and user", () => {
    for (const image of catalog.images) {
      const inspect = docker(["image", "inspect", "--format",
        "{{.Os}}/{{.Architecture}} {{.Config.User}} {{json .RepoDigests}}", image.reference]);
      assert.equal(inspect.status, 0, inspect.stderr);
      const [platform, user, digests] = inspect.stdout.trim().split(" ");
      assert.equal(platform, `linux/${engineArch}`);
      assert.equal(user, image.user);
      assert.ok(JSON.parse(digests).includes(image.reference), digests);
    }
  });

  test("each image runs node, npm, pnpm and yarn at the catalog's versions as its user", () => {
    for (const image of catalog.images) {
      const run = inImage(image,
        "id -u; id -g; node --version; npm --version; pnpm --version; yarn --version",
        ["--network", "none", "--read-only", "--tmpfs", "/tmp"]);
      assert.equal(run.status, 0, run.stderr);
      const [uid, gid, node, npm, pnpm, yarn] = run.stdout.trim().split("\n");
      assert.deepEqual([uid, gid], ["10001", "10001"]);
      assert.match(node, new RegExp(`^v${image.node_major}\\.[0-9]+\\.[0-9]+$`));
      assert.equal(npm, image.npm_version);
      assert.equal(pnpm, image.pnpm_versions[0]);
      assert.equal(yarn, image.yarn_versions[0]);
    }
  });

  test("a project installs a real registry dependency in the Node 22 image", () => {
    const image = catalog.images.find((candidate) => candidate.node_major === 22);
    const run = inImage(image, [
      "set -e",
      "mkdir /tmp/project && cd /tmp/project",
      `printf '%s' '{"name":"probe","version":"1.0.0","private":true,"dependencies":{"is-number":"7.0.0"}}' > package.json`,
      "npm install --no-audit --no-fund --no-update-notifier",
      `node -e 'console.log(require("is-number")(22), require("is-number/package.json").version)'`,
    ].join("\n"), ["--env", "HOME=/tmp"]);
    assert.equal(run.status, 0, run.stdout + run.stderr);
    assert.match(run.stdout, /^true 7\.0\.0$/m);
  });

  test("the support programs pass their tests on each image's Node", () => {
    for (const image of catalog.images) {
      const run = inImage(image,
        "cd /support && node --test --test-reporter=tap static-server.test.mjs npm-platform.test.cjs vinext.test.mjs",
        ["--env", "HOME=/tmp", "--volume", `${HERE}:/support:ro`]);
      assert.equal(run.status, 0, `Node ${image.node_major}:\n${run.stdout}\n${run.stderr}`);
      assert.match(run.stdout, /^# fail 0$/m);
    }
  });
});
