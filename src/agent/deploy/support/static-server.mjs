// Serves a static site build from /app/dist. Requests never leave the build's real directory:
// paths are decoded and normalised first, symbolic links are resolved, and anything that lands
// outside falls back to the site's index page.
import { constants, promises as fs, realpathSync } from "node:fs";
import { createServer } from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";

const CONTENT_TYPES = new Map([
  [".css", "text/css"],
  [".html", "text/html; charset=utf-8"],
  [".js", "text/javascript"],
  [".json", "application/json"],
  [".svg", "image/svg+xml"],
]);

export function contentType(file) {
  return CONTENT_TYPES.get(path.extname(file).toLowerCase()) ?? "application/octet-stream";
}

// The root-relative file a request URL names; "index.html" for the root itself.
export function requestedPath(url) {
  const pathname = new URL(url, "http://127.0.0.1").pathname;
  let relative = path.posix.normalize(decodeURIComponent(pathname));
  relative = relative.replace(/^(?:\.\.(?:[/\\]|$))+/, "").replace(/^[/\\]+/, "");
  return relative === "" ? "index.html" : relative;
}

export function isInside(root, candidate) {
  return candidate === root || candidate.startsWith(root + "/");
}

function isMissing(error) {
  return error.code === "ENOENT" || error.code === "ENOTDIR";
}

// Opens the regular file `relative` names inside `root` (a directory means its index.html), or
// answers null when there is none there.
async function openInside(root, relative, followDirectory = true) {
  let real;
  try {
    real = await fs.realpath(path.join(root, relative));
  } catch (error) {
    if (isMissing(error)) return null;
    throw error;
  }
  if (!isInside(root, real)) return null;
  let handle;
  try {
    // The resolved path has no link left; O_NOFOLLOW keeps a link swapped in since then out.
    handle = await fs.open(real, constants.O_RDONLY | constants.O_NOFOLLOW);
  } catch (error) {
    if (isMissing(error) || error.code === "ELOOP") return null;
    throw error;
  }
  try {
    const stats = await handle.stat();
    if (stats.isFile()) return { handle, file: real, size: stats.size };
    await handle.close();
    if (stats.isDirectory() && followDirectory) {
      return openInside(root, path.join(path.relative(root, real), "index.html"), false);
    }
    return null;
  } catch (error) {
    await handle.close().catch(() => {});
    throw error;
  }
}

function notFound(response) {
  response.writeHead(404, {
    "Content-Type": "text/plain; charset=utf-8",
    "X-Content-Type-Options": "nosniff",
  });
  response.end("Not Found");
}

export async function handleRequest(root, request, response) {
  let opened = null;
  try {
    opened = await openInside(root, requestedPath(request.url ?? "/"));
    // A route of a single-page application matches no file: the application's index answers.
    opened ??= await openInside(root, "index.html", false);
  } catch {
    opened = null;
  }
  if (opened === null) {
    notFound(response);
    return;
  }
  response.writeHead(200, {
    "Content-Type": contentType(opened.file),
    "Content-Length": opened.size,
    "X-Content-Type-Options": "nosniff",
  });
  const stream = opened.handle.createReadStream();
  stream.on("error", () => response.destroy());
  stream.pipe(response);
}

export function createStaticServer(root) {
  const realRoot = realpathSync(root);
  return createServer((request, response) => {
    handleRequest(realRoot, request, response).catch(() => response.destroy());
  });
}

export function listenPort(text) {
  if (text === undefined || text === "") return 3000;
  if (!/^[0-9]{1,5}$/.test(text) || Number(text) > 65535) {
    throw new Error("Invalid PORT");
  }
  return Number(text);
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
  const port = listenPort(process.env.PORT);
  createStaticServer("/app/dist").listen(port, "0.0.0.0");
}
