// Completes an npm lock file with the Linux variants of native optional packages before the
// frozen install. Lock files written on another platform may lack the records of optional
// platform packages; npm then installs nothing for them and native modules fail at run time.
// The missing records are resolved from the registry, checked, and only ever added: an existing
// locked package is never replaced or changed.
"use strict";

const { spawnSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const LOCK_FILES = ["npm-shrinkwrap.json", "package-lock.json"];

class RecoveryError extends Error {}

function fail(message) {
  throw new RecoveryError(message);
}

function isObject(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const NAME_PART = /^[A-Za-z0-9._-]+$/;

function isValidPackageName(name) {
  if (typeof name !== "string" || name.includes("..")) return false;
  let rest = name;
  if (rest.startsWith("@")) {
    const slash = rest.indexOf("/");
    if (slash < 0 || !NAME_PART.test(rest.slice(1, slash))) return false;
    rest = rest.slice(slash + 1);
  }
  return NAME_PART.test(rest);
}

const EXACT_VERSION =
  /^(?:0|[1-9][0-9]*)\.(?:0|[1-9][0-9]*)\.(?:0|[1-9][0-9]*)(?:-[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?(?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?$/;

// The exact version a dependency specifier names, or null for a range, tag or address.
function exactVersion(specifier) {
  if (typeof specifier !== "string") return null;
  const version = specifier.startsWith("v") ? specifier.slice(1) : specifier;
  return EXACT_VERSION.test(version) ? version : null;
}

function isSafeKey(key) {
  if (key === "") return true;
  if (typeof key !== "string" || !key.startsWith("node_modules/")) return false;
  return key.split("/").every((part) => part !== "" && part !== "." && part !== "..");
}

// Node's module lookup over lock keys: `name` below each ancestor of `fromKey` that is not
// itself a node_modules folder, nearest first. Answers the first key present, or null.
function lookup(packages, fromKey, name) {
  let directory = fromKey;
  for (;;) {
    if (path.posix.basename(directory) !== "node_modules") {
      const key = (directory === "" ? "" : directory + "/") + "node_modules/" + name;
      if (Object.hasOwn(packages, key)) return key;
    }
    if (directory === "") return null;
    const slash = directory.lastIndexOf("/");
    directory = slash < 0 ? "" : directory.slice(0, slash);
  }
}

function sameArtifact(record, version, integrity) {
  return isObject(record) && record.link !== true && record.version === version &&
    record.integrity === integrity;
}

function belowEntry(entryKey, key) {
  return entryKey === "" ? key : entryKey + "/" + key;
}

// Entries of the lock whose exact optional dependencies are not all installed at that version.
// Each group names its entry and the optional packages it wants, name to version.
function findMissingPlatformGroups(lock) {
  if (!isObject(lock) || (lock.lockfileVersion !== 2 && lock.lockfileVersion !== 3)) return [];
  const packages = lock.packages;
  if (!isObject(packages)) return [];
  const groups = [];
  for (const [key, entry] of Object.entries(packages)) {
    if (!isSafeKey(key) || !isObject(entry) || entry.link === true) continue;
    if (!isObject(entry.optionalDependencies)) continue;
    const wanted = {};
    let missing = false;
    for (const [name, specifier] of Object.entries(entry.optionalDependencies)) {
      const version = exactVersion(specifier);
      if (!isValidPackageName(name) || version === null) continue;
      wanted[name] = version;
      const installed = lookup(packages, key, name);
      if (installed === null || packages[installed]?.version !== version) missing = true;
    }
    if (missing) groups.push({ key, wanted });
  }
  return groups;
}

function checkSelectedRecord(key, record) {
  if (!isSafeKey(key) || key === "" || !isObject(record) || record.link === true ||
      typeof record.version !== "string" || record.version === "" ||
      typeof record.integrity !== "string" || record.integrity === "" ||
      typeof record.resolved !== "string" || record.resolved === "") {
    fail("Native dependency metadata is incomplete; Tavrin will not guess package contents.");
  }
  let address = null;
  try {
    address = new URL(record.resolved);
  } catch {
    address = null;
  }
  if (address === null || address.protocol !== "https:" || address.username !== "" ||
      address.password !== "" || record.resolved.includes("?") || record.resolved.includes("#")) {
    fail("Native recovery requires an HTTPS package artifact without embedded credentials.");
  }
}

// The resolved record at `key` and every package it needs, found as Node would find them.
function selectWithDependencies(resolvedPackages, key, selected) {
  const pending = [key];
  while (pending.length > 0) {
    const current = pending.pop();
    if (selected.has(current)) continue;
    const record = resolvedPackages[current];
    checkSelectedRecord(current, record);
    selected.set(current, record);
    const optional = new Set(Object.keys(isObject(record.optionalDependencies)
      ? record.optionalDependencies : {}));
    const peerMeta = isObject(record.peerDependenciesMeta) ? record.peerDependenciesMeta : {};
    for (const field of ["dependencies", "optionalDependencies", "peerDependencies"]) {
      const needs = record[field];
      if (!isObject(needs)) continue;
      for (const name of Object.keys(needs)) {
        if (!isValidPackageName(name)) fail("Invalid native dependency metadata.");
        const found = lookup(resolvedPackages, current, name);
        if (found !== null) {
          pending.push(found);
          continue;
        }
        const isOptional = optional.has(name) ||
          (field === "peerDependencies" && isObject(peerMeta[name]) && peerMeta[name].optional === true);
        if (!isOptional) fail("A required native package dependency could not be resolved.");
      }
    }
  }
}

// The records to add to `packages` for one group, given the lock npm resolved for its wanted
// packages: a map from destination key to record, in selection order. Throws a RecoveryError
// where adding would change what is already locked.
function planPlatformAdditions(packages, group, resolvedLock) {
  const resolvedPackages = isObject(resolvedLock) && isObject(resolvedLock.packages)
    ? resolvedLock.packages : {};
  const entry = isObject(packages[group.key]) ? packages[group.key] : {};
  const ownModules = belowEntry(group.key, "node_modules/");
  const selected = new Map();
  let local = false;
  for (const [name, version] of Object.entries(group.wanted)) {
    const resolvedKey = "node_modules/" + name;
    const record = resolvedPackages[resolvedKey];
    if (!isObject(record) || !Array.isArray(record.os) || !Array.isArray(record.cpu)) continue;
    if (record.version !== version) fail("Native dependency resolution changed a declared version.");
    const existingKey = lookup(packages, group.key, name);
    if (existingKey !== null) {
      const existing = packages[existingKey];
      const belowOwn = existingKey === ownModules + name;
      if (isObject(existing) && existing.version === record.version &&
          existing.integrity !== record.integrity) {
        fail("Native recovery would change an existing locked package integrity.");
      }
      if (belowOwn && (!isObject(existing) || existing.version !== record.version)) {
        fail("Native recovery would replace an existing locked package; repair the source lockfile.");
      }
      if (belowOwn) local = true;
      // Already locked as this very artifact: nothing to add for it.
      if (sameArtifact(existing, record.version, record.integrity)) continue;
    }
    selectWithDependencies(resolvedPackages, resolvedKey, selected);
  }

  const hoisted = !local && [...selected].every(([key, record]) =>
    !Object.hasOwn(packages, key) || sameArtifact(packages[key], record.version, record.integrity));
  const additions = new Map();
  for (const [key, record] of selected) {
    const destination = hoisted ? key : belowEntry(group.key, key);
    if (Object.hasOwn(packages, destination)) {
      if (!sameArtifact(packages[destination], record.version, record.integrity)) {
        fail("Native recovery would replace an existing locked package; repair the source lockfile.");
      }
      continue;
    }
    const added = { ...record, optional: true };
    delete added.dev;
    delete added.devOptional;
    if (entry.dev === true) added.dev = true;
    if (entry.devOptional === true) added.devOptional = true;
    additions.set(destination, added);
  }
  return additions;
}

// Resolves a group's wanted packages with npm in a scratch folder and answers the lock it wrote.
function resolveWithNpm(wanted) {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), "tavrin-npm-platform-"));
  try {
    const manifest = {
      name: "tavrin-platform-resolution",
      version: "0.0.0",
      private: true,
      optionalDependencies: wanted,
    };
    fs.writeFileSync(path.join(directory, "package.json"), JSON.stringify(manifest, null, 2) + "\n");
    const npm = spawnSync("npm", ["install", "--package-lock-only", "--ignore-scripts",
      "--include=optional", "--no-audit", "--no-fund"], { cwd: directory, stdio: "inherit" });
    if (npm.error) fail("npm could not be run for native dependency resolution: " + npm.error.message);
    if (npm.status !== 0) fail("npm could not resolve the native optional packages.");
    return JSON.parse(fs.readFileSync(path.join(directory, "package-lock.json"), "utf8"));
  } finally {
    fs.rmSync(directory, { recursive: true, force: true });
  }
}

function dockerArchitecture(arch) {
  return arch === "x64" ? "amd64" : arch;
}

// Runs the recovery in `directory`. Answers the number of records added to its lock file.
function recoverPlatformDependencies(directory, options = {}) {
  const resolve = options.resolve ?? resolveWithNpm;
  const log = options.log ?? ((line) => console.log(line));
  const lockName = LOCK_FILES.find((name) => fs.existsSync(path.join(directory, name)));
  if (lockName === undefined) return 0;
  const lockPath = path.join(directory, lockName);
  const lock = JSON.parse(fs.readFileSync(lockPath, "utf8"));
  const groups = findMissingPlatformGroups(lock);
  if (groups.length === 0) return 0;

  const manifestPath = path.join(directory, "package.json");
  const manifest = fs.existsSync(manifestPath)
    ? JSON.parse(fs.readFileSync(manifestPath, "utf8")) : {};
  if (isObject(manifest) && isObject(manifest.overrides) &&
      Object.keys(manifest.overrides).length > 0) {
    log("[Tavrin] Dependency overrides require complete platform lock records; automatic native recovery was not applied.");
    return 0;
  }

  let added = 0;
  for (const group of groups) {
    const additions = planPlatformAdditions(lock.packages, group, resolve(group.wanted));
    for (const [key, record] of additions) {
      lock.packages[key] = record;
      added += 1;
    }
  }
  if (added > 0) {
    fs.writeFileSync(lockPath, JSON.stringify(lock, null, 2) + "\n");
    const platform = options.platform ?? `${process.platform}/${dockerArchitecture(process.arch)}`;
    log(`[Tavrin] Completed ${added} missing platform-specific optional package records for the ${platform} build. Existing locked packages and Mac source are unchanged.`);
  }
  return added;
}

module.exports = {
  RecoveryError,
  findMissingPlatformGroups,
  planPlatformAdditions,
  recoverPlatformDependencies,
};

if (require.main === module) {
  try {
    recoverPlatformDependencies(process.cwd());
  } catch (error) {
    console.error("[Tavrin] Native dependency recovery stopped: " + error.message);
    process.exit(1);
  }
}
