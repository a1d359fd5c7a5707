// Turns a Vinext project (a copy inside the image build) into a Node server build, and checks
// afterwards that the build produced one. The project's own Vite config is kept under a
// reserved name and loaded by the generated config, which adds the Node target.
import { existsSync, lstatSync, readFileSync, realpathSync, renameSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const VITE_CONFIG_NAMES = ["js", "mjs", "ts", "cjs", "mts", "cts"].map(
  (extension) => "vite.config." + extension,
);
export const SOURCE_RECORD = ".tavrin-vinext-source.json";
const ORIGINAL_PREFIX = ".tavrin-original-";

export class VinextError extends Error {
  constructor(text) {
    super("[Tavrin Vinext] " + text);
  }
}

function present(file) {
  try {
    lstatSync(file);
    return true;
  } catch (error) {
    if (error.code === "ENOENT") return false;
    throw error;
  }
}

export function prepare(directory, log = console.log) {
  const found = VITE_CONFIG_NAMES.filter((name) => present(path.join(directory, name)));
  if (found.length > 1) {
    throw new VinextError(
      "Multiple Vite config files were found. Keep one active Vite config or supply a Dockerfile.",
    );
  }
  const original = found.length === 1 ? ORIGINAL_PREFIX + found[0] : null;
  if ((original !== null && present(path.join(directory, original))) ||
      present(path.join(directory, SOURCE_RECORD))) {
    throw new VinextError("The project contains a reserved Tavrin build filename.");
  }
  if (original !== null) renameSync(path.join(directory, found[0]), path.join(directory, original));
  writeFileSync(path.join(directory, SOURCE_RECORD), JSON.stringify({ original }, null, 2) + "\n",
    { flag: "wx" });
  writeFileSync(path.join(directory, "vite.config.mts"),
    'export { default } from "./.tavrin-vinext-config.mjs";\n', { flag: "wx" });

  const manifestPath = path.join(directory, "package.json");
  const manifest = JSON.parse(readFileSync(manifestPath, "utf8"));
  if (typeof manifest.scripts !== "object" || manifest.scripts === null ||
      Array.isArray(manifest.scripts)) {
    manifest.scripts = {};
  }
  const build = manifest.scripts.build;
  if (build === undefined || (typeof build === "string" && build.trim() === "vite build")) {
    manifest.scripts.build = "vinext build";
  }
  writeFileSync(manifestPath, JSON.stringify(manifest, null, 2) + "\n");
  log("[Tavrin] Building Vinext for Node.js; source files on your Mac are unchanged.");
}

function isNonEmptyFile(file) {
  try {
    const stats = lstatSync(file);
    return stats.isFile() && stats.size > 0;
  } catch {
    return false;
  }
}

export function verifyOutput(directory, log = console.log) {
  const server = ["index.js", "entry.js"].some((name) =>
    isNonEmptyFile(path.join(directory, "dist", "server", name)));
  if (!server) {
    throw new VinextError(
      "The build did not produce a Vinext Node server in dist/server. Use vinext build; custom output directories and Worker-only builds need a Dockerfile.",
    );
  }
  if (!existsSync(path.join(directory, "dist", "client"))) {
    throw new VinextError("The build is missing its browser assets in dist/client.");
  }
  log("[Tavrin] Verified Vinext server and browser output.");
}

function isMain() {
  try {
    return process.argv[1] !== undefined &&
      realpathSync(process.argv[1]) === realpathSync(fileURLToPath(import.meta.url));
  } catch {
    return false;
  }
}

if (isMain()) {
  try {
    if (process.argv[2] === "--verify-output") verifyOutput(process.cwd());
    else prepare(process.cwd());
  } catch (error) {
    console.error(error.message);
    process.exit(1);
  }
}
