// The Vite config of a Vinext build for Node: the project's own config, loaded as Vite would,
// with the Cloudflare-only plugins removed, the Vinext plugins added when missing, and a first
// plugin that keeps the output a Node server.
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const HERE = path.dirname(fileURLToPath(import.meta.url));

const CLOUDFLARE_RUNTIME_MESSAGE =
  "[Tavrin Vinext] This application imports a Cloudflare runtime API. D1, R2, KV, Durable Objects and Workers bindings are not Node services. Connect a portable service or provide a Dockerfile with the required runtime; Tavrin will not substitute an empty database or fake binding.";

// Vite accepts nested arrays and promises of plugins and falsy entries; this answers a flat list.
export async function flattenPlugins(plugins) {
  const flat = [];
  const value = await plugins;
  if (Array.isArray(value)) {
    for (const item of value) flat.push(...(await flattenPlugins(item)));
  } else if (value) {
    flat.push(value);
  }
  return flat;
}

function pluginName(plugin) {
  return typeof plugin?.name === "string" ? plugin.name : "";
}

export function isCloudflarePlugin(plugin) {
  const name = pluginName(plugin);
  return name === "sites" || name === "vite-plugin-cloudflare" ||
    name.startsWith("vite-plugin-cloudflare:");
}

export function isCloudflareRuntimeImport(source) {
  return typeof source === "string" &&
    (source.startsWith("cloudflare:") || source === "@cloudflare/next-on-pages");
}

export function nodeTargetPlugin(projectConfig, directory) {
  const kept = {};
  for (const key of ["resolve", "css", "define", "oxc", "esbuild"]) {
    if (projectConfig[key] !== undefined) kept[key] = projectConfig[key];
  }
  return {
    name: "tavrin:node-target",
    enforce: "pre",
    // Every Vinext build pass gets the project's resolution, styles and defines.
    config() {
      return kept;
    },
    resolveId(source) {
      if (isCloudflareRuntimeImport(source)) throw new Error(CLOUDFLARE_RUNTIME_MESSAGE);
      return null;
    },
    writeBundle() {
      const dist = path.join(directory, "dist");
      mkdirSync(dist, { recursive: true });
      const file = path.join(dist, "package.json");
      let manifest = {};
      try {
        const parsed = JSON.parse(readFileSync(file, "utf8"));
        if (typeof parsed === "object" && parsed !== null && !Array.isArray(parsed)) manifest = parsed;
      } catch (error) {
        if (error.code !== "ENOENT") throw error;
      }
      manifest.type = "module";
      writeFileSync(file, JSON.stringify(manifest, null, 2) + "\n");
    },
  };
}

async function loadProjectConfigWithVite(env, file, directory) {
  const { loadConfigFromFile } = await import("vite");
  const loaded = await loadConfigFromFile(env, file, directory);
  return loaded ? loaded.config : null;
}

async function vinextPluginsFromPackage() {
  const { default: vinext } = await import("vinext");
  return vinext();
}

// The config for `env`. The loaders are Vite's and Vinext's own unless given.
export async function tavrinVinextConfig(env, {
  directory = HERE,
  workingDirectory = process.cwd(),
  loadProjectConfig = loadProjectConfigWithVite,
  loadVinextPlugins = vinextPluginsFromPackage,
} = {}) {
  const source = JSON.parse(readFileSync(path.join(directory, ".tavrin-vinext-source.json"), "utf8"));
  let config = {};
  if (typeof source.original === "string") {
    config = await loadProjectConfig(env, path.join(directory, source.original), directory);
    if (!config) throw new Error("[Tavrin Vinext] Could not load the project Vite config.");
  }
  if (config.root !== undefined &&
      path.resolve(workingDirectory, String(config.root)) !== path.resolve(workingDirectory)) {
    throw new Error(
      "[Tavrin Vinext] Deploy the application root folder, or supply a Dockerfile for a custom Vite root.",
    );
  }
  const plugins = (await flattenPlugins(config.plugins)).filter((plugin) => !isCloudflarePlugin(plugin));
  if (!plugins.some((plugin) => pluginName(plugin).startsWith("vinext:"))) {
    plugins.push(...(await flattenPlugins(loadVinextPlugins())));
  }
  return { ...config, plugins: [nodeTargetPlugin(config, workingDirectory), ...plugins] };
}

export default function config(env) {
  return tavrinVinextConfig(env);
}
