// Starts the Vinext production server of the built application in /app/dist.
import { realpathSync } from "node:fs";
import { fileURLToPath } from "node:url";

export function serverPort(text) {
  const port = text === undefined ? 3000 : Number(text);
  if (!Number.isInteger(port) || port < 1 || port > 65535) throw new Error("Invalid PORT");
  return port;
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
  const port = serverPort(process.env.PORT);
  const { startProdServer } = await import("vinext/server/prod-server");
  await startProdServer({ host: "0.0.0.0", port, outDir: "/app/dist" });
}
