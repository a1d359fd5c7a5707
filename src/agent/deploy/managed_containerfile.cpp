/*
 * Builds container files as lists of text lines that are joined into bytes as the last step. For a
 * Node project the package manager is first turned into command fragments, and lines are then
 * appended in stage order: a shared base, a build stage, and a runtime stage shaped by the
 * framework. Rust and FastAPI projects fill a mostly fixed list instead. Commands that may need
 * build secrets pass through one wrapper, and argument vectors for starting pass through one JSON
 * encoder, so quoting is decided in those two places. Unusable inputs end in an exception, so a
 * caller does not receive a partial file.
 */
#include "agent/deploy/managed_containerfile.h"

#include "agent/deploy/managed_support_programs.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/json.h"

namespace tavrin {
namespace {

// Each entry gets its own line feed, the last one included, so {"A","B"} becomes "A\nB\n" and an
// empty list gives no bytes. Entries must not end in a line feed themselves, or a blank line would
// appear in the file.
std::vector<std::uint8_t> joined(const std::vector<std::string>& lines) {
  std::vector<std::uint8_t> bytes;
  for (const auto& line : lines) {
    bytes.insert(bytes.end(), line.begin(), line.end());
    bytes.push_back('\n');
  }
  return bytes;
}

// `toolLine` is a complete line with its own RUN and is appended as it stands. The other three are
// bare commands that still have to go through `protectedRun`. An empty `toolLine` means the base
// image's tool already has the wanted version.
struct ManagerCommands {
  std::optional<std::string> toolLine;
  std::string install;
  std::string prune;
  std::string run;  // followed by the script name
};

// The Yarn major: the first non-empty "."-separated piece as a decimal number; unreadable reads
// as classic Yarn.
int yarnMajor(std::string_view version) {
  while (version.starts_with('.')) version.remove_prefix(1);
  // With leading dots gone, "4.17.1" gives the piece "4" and "1.22.22" gives "1". The upper bound
  // below keeps the narrowing to int lossless, and anything outside the range becomes 0, which
  // `managerCommands` treats like 1.
  const std::string_view piece = version.substr(0, version.find('.'));
  const auto major = nodeMajor(piece);
  return major && *major >= 0 && *major <= 1000000 ? static_cast<int>(*major) : 0;
}

ManagerCommands managerCommands(const NodeContainerfileInputs& inputs) {
  const std::string& version = inputs.packageManagerVersion;
  const bool frozen = inputs.usesFrozenLockfile;
  const auto corepackLine = [&](std::string_view tool) {
    return "RUN npm install --global --force --ignore-scripts --no-audit --no-fund corepack@" +
           std::string(kCorepackVersion) + " && corepack enable && corepack prepare " +
           std::string(tool) + "@" + version + " --activate";
  };
  switch (inputs.packageManager) {
    case ManagedPackageManager::npm: {
      // Dev dependencies are requested by name because the build script usually needs them; the
      // prune command takes them out again afterwards. Optional dependencies are kept in both
      // commands, since native packages are often delivered that way.
      ManagerCommands commands{.toolLine = std::nullopt,
                               .install = frozen ? "npm ci --include=dev --include=optional"
                                                 : "npm install --include=dev --include=optional",
                               .prune = "npm prune --omit=dev --include=optional",
                               .run = "npm run "};
      if (version != inputs.base.npmVersion) {
        commands.toolLine =
            "RUN npm install --global --force --ignore-scripts --no-audit --no-fund npm@" + version;
      }
      return commands;
    }
    case ManagedPackageManager::pnpm:
      return {.toolLine = corepackLine("pnpm"),
              .install =
                  frozen ? "pnpm install --frozen-lockfile" : "pnpm install --no-frozen-lockfile",
              .prune = "pnpm prune --prod",
              .run = "pnpm run "};
    case ManagedPackageManager::yarn:
      // Newer Yarn replaced --frozen-lockfile with --immutable and prunes through "workspaces
      // focus", which classic Yarn does not have. Version 4.17.1 therefore comes here, while
      // 1.22.22 takes the return below.
      if (yarnMajor(version) >= 2) {
        return {.toolLine = corepackLine("yarn"),
                .install = frozen ? "yarn install --immutable" : "yarn install",
                .prune = "yarn workspaces focus --all --production",
                .run = "yarn run "};
      }
      // Classic Yarn prunes by installing again in production mode, which removes the dev
      // packages. --ignore-scripts keeps install scripts from running a second time. The prune
      // command is the same whether or not the first install was frozen.
      return {.toolLine = corepackLine("yarn"),
              .install = frozen ? "yarn install --frozen-lockfile" : "yarn install",
              .prune = "yarn install --production --frozen-lockfile --ignore-scripts",
              .run = "yarn run "};
  }
  // Reached when `packageManager` holds a value outside its enumerators, as a switch over an enum
  // does not rule that out.
  throw ManagedFrameworkAdapterFailure("adapter_internal_error",
                                       "an invalid framework reached generation");
}

// Hashes the three programs as one stream, so their order is part of the result. The digest is
// written into the file as a comment line, which makes a change to one of the programs change the
// generated bytes too.
std::string vinextDigest() {
  corvel::Sha256 hash;
  hash.update(ManagedVinextAdapter::prepare());
  hash.update(ManagedVinextAdapter::config());
  hash.update(ManagedVinextAdapter::start());
  return corvel::sha256DigestString(hash.finish());
}

}  // namespace

std::string protectedRun(std::string_view command,
                         const std::vector<std::string>& buildSecretNames) {
  // Without secrets the command needs no extra shell and follows RUN directly.
  if (buildSecretNames.empty()) return "RUN " + std::string(command);
  std::string line = "RUN ";
  for (std::size_t i = 0; i < buildSecretNames.size(); ++i) {
    if (i > 0) line += ' ';
    line += "--mount=type=secret,id=" + buildSecretNames[i];
  }
  // The script for the inner shell stands in single quotes, so the outer shell passes each $(cat
  // ...) on unexpanded and the inner one reads the mounted files. For the same reason `command`
  // must not contain a single quote, which would end the script early.
  line += " /bin/sh -eu -c '";
  for (std::size_t i = 0; i < buildSecretNames.size(); ++i) {
    // Every export carries its own ";", so a space is enough between two of them. The double
    // quotes around $(cat ...) keep a value with spaces in one piece.
    if (i > 0) line += ' ';
    const std::string& name = buildSecretNames[i];
    line += "export " + name + "=\"$(cat /run/secrets/" + name + ")\";";
  }
  // exec replaces the shell with the command, which inherits the exported variables. The command
  // must therefore be a single one: in "a && b" the second part would not be reached, because no
  // shell remains to run it.
  line += " exec ";
  line += command;
  line += '\'';
  return line;
}

std::string startLine(const std::vector<std::string>& command) {
  try {
    return "CMD " + corvel::Json(command).dump(-1, ' ', /*ensure_ascii=*/false,
                                               corvel::Json::error_handler_t::strict);
  } catch (const corvel::Json::exception&) {
    throw ManagedFrameworkAdapterFailure("start_command_invalid",
                                         "the exact start command could not be encoded");
  }
}

// Only amd64 is tested for, and every other value gives "arm64". A further architecture in the
// enum would need its own case here.
std::string_view npmArchitecture(const corvel::RuntimePlatformV1& platform) {
  return platform.architecture == corvel::RuntimePlatformArchitectureV1::amd64 ? "x64" : "arm64";
}

std::vector<std::uint8_t> generateContainerfile(const NodeContainerfileInputs& inputs) {
  const ManagedFramework framework = inputs.framework;
  // Checked before the scripts, so a framework outside the Node family reports this failure
  // whatever scripts it has.
  if (!isNodeFramework(framework)) {
    throw ManagedFrameworkAdapterFailure("adapter_internal_error",
                                         "an invalid framework reached generation");
  }
  const bool hasBuildScript = inputs.scripts.contains("build");
  // Two frameworks may come without a build script: a generic project can consist of a start
  // script alone and then skips the build step, and vinext gets its build line in either case.
  if (framework != ManagedFramework::genericNode && framework != ManagedFramework::vinext &&
      !hasBuildScript) {
    throw ManagedFrameworkAdapterFailure("build_script_required",
                                         "the detected framework requires a build script");
  }
  const ManagerCommands commands = managerCommands(inputs);
  const auto& secrets = inputs.buildSecretNames;
  const std::string port = std::to_string(inputs.internalPort);

  // Both later stages start from this one, so the tools and the user are set up once. Root is
  // selected explicitly because the base image may name another user and apt-get needs root.
  // Python, make and g++ let native addons compile during the install. The package lists are
  // deleted within the same RUN, as deleting them in a later one would leave them in the earlier
  // layer.
  std::vector<std::string> lines = {
      "# Generated by Tavrin; edits require changing the selected source project.",
      "FROM " + inputs.base.reference + " AS tavrin-base",
      "USER 0:0",
      "RUN apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install --yes "
      "--no-install-recommends python3 make g++ && rm -rf /var/lib/apt/lists/*",
  };
  // Tools install as root, before the build user exists.
  if (commands.toolLine) lines.push_back(*commands.toolLine);
  // Directories are handed to the numeric user before the switch away from root, since that user
  // could not change their owner afterwards. In the build stage NODE_ENV starts as development so
  // that dev dependencies get installed. The project is copied before the install because the
  // lockfile and the support programs run below are read from /workspace.
  lines.insert(lines.end(),
               {
                   "RUN groupadd --gid 10001 tavrin && useradd --uid 10001 --gid "
                   "10001 --create-home --home-dir /home/tavrin --shell "
                   "/usr/sbin/nologin tavrin && mkdir -p /workspace /app && chown "
                   "-R 10001:10001 /workspace /app /home/tavrin",
                   "USER 10001:10001",
                   "WORKDIR /workspace",
                   "FROM tavrin-base AS build",
                   "USER 10001:10001",
                   "WORKDIR /workspace",
                   "ENV NODE_ENV=development npm_config_arch=" +
                       std::string(npmArchitecture(inputs.platform)) + " npm_config_platform=linux",
                   "COPY --chown=10001:10001 . .",
               });
  // Applies to "npm ci" alone, and runs ahead of it. The digest comment ties the generated bytes
  // to the script's content, which the file otherwise mentions just by path.
  if (inputs.packageManager == ManagedPackageManager::npm && inputs.usesFrozenLockfile) {
    lines.push_back("# Native optional dependency policy " +
                    corvel::sha256Digest(ManagedNPMPlatformDependencies::script()));
    lines.push_back(
        protectedRun("node " + std::string(ManagedNPMPlatformDependencies::path), secrets));
  }
  // Yarn reads this setting while installing, so it must stand before the install line. It asks
  // for a real node_modules directory in place of Plug'n'Play.
  if (framework == ManagedFramework::vinext &&
      inputs.packageManager == ManagedPackageManager::yarn) {
    lines.push_back("ENV YARN_NODE_LINKER=node-modules");
  }
  // The install has to precede the switch to production, as classic Yarn, for one, leaves out dev
  // dependencies when NODE_ENV says production. From the next line on the build sees production.
  lines.push_back(protectedRun(commands.install, secrets));
  lines.push_back("ENV NODE_ENV=production");

  // Makes Next.js write .next/standalone, the directory that the copy step after the build fills
  // up and that the start command runs from.
  if (framework == ManagedFramework::nextjs) {
    lines.push_back("ENV NEXT_PRIVATE_STANDALONE=true NEXT_TELEMETRY_DISABLED=1");
  }
  // The adapter's first run belongs between install and build; a second run with --verify-output
  // follows the build further down.
  if (framework == ManagedFramework::vinext) {
    lines.push_back("# Vinext adapter " + vinextDigest());
    lines.push_back("RUN node " + std::string(ManagedVinextAdapter::preparePath));
  }
  if (hasBuildScript || framework == ManagedFramework::vinext) {
    lines.push_back(protectedRun(commands.run + "build", secrets));
  }
  // Next.js leaves static assets and public files out of the standalone directory, so they are
  // copied in. A project without public passes, because an if whose test fails still returns
  // success. The cache is removed before linking, since ln -s onto an existing directory would put
  // the link inside it. Pointing it at /tmp moves cache writes out of the application directory.
  if (framework == ManagedFramework::nextjs) {
    lines.push_back(
        "RUN mkdir -p .next/standalone/.next && cp -R .next/static .next/standalone/.next/static "
        "&& if [ -d public ]; then cp -R public .next/standalone/public; fi && rm -rf "
        ".next/standalone/.next/cache && ln -s /tmp .next/standalone/.next/cache");
  }

  const std::string label =
      "LABEL io.tavrin.managed=true io.tavrin.catalog-digest=\"" + inputs.catalogDigest + "\"";
  // Static sites return early and without pruning, because dist is all that leaves the build stage
  // and node_modules stays behind. The check for a non-empty index.html stops a server-type build
  // here rather than at run time. The server program is copied without --from, so it comes from
  // the build context and not from the build stage.
  if (framework == ManagedFramework::viteReact || framework == ManagedFramework::viteVue) {
    lines.insert(
        lines.end(),
        {
            "RUN test -s /workspace/dist/index.html || (echo 'Tavrin expected a static "
            "Vite build at dist/index.html. Server/Worker output requires an explicit "
            "Dockerfile.' >&2; exit 1)",
            "FROM tavrin-base AS runtime",
            "USER 10001:10001",
            "WORKDIR /app",
            "ENV NODE_ENV=production HOST=0.0.0.0 PORT=" + port,
            "COPY --from=build --chown=10001:10001 /workspace/dist ./dist",
            "COPY --chown=10001:10001 " + std::string(ManagedStaticServer::path) + " ./server.mjs",
            label,
            "EXPOSE " + port,
            "CMD [\"/usr/local/bin/node\",\"/app/server.mjs\"]",
        });
    return joined(lines);
  }
  // Output is verified while still in the build stage, so a bad build fails before the runtime
  // stage. No prune runs on this path: /workspace is copied as the build left it, dev dependencies
  // included.
  if (framework == ManagedFramework::vinext) {
    lines.insert(lines.end(), {
                                  "RUN node " + std::string(ManagedVinextAdapter::preparePath) +
                                      " --verify-output",
                                  "FROM tavrin-base AS runtime",
                                  "USER 10001:10001",
                                  "WORKDIR /app",
                                  "ENV NODE_ENV=production HOST=0.0.0.0 PORT=" + port,
                                  "COPY --from=build --chown=10001:10001 /workspace /app",
                                  label,
                                  "EXPOSE " + port,
                                  "CMD [\"/usr/local/bin/node\",\"/app/" +
                                      std::string(ManagedVinextAdapter::startPath) + "\"]",
                              });
    return joined(lines);
  }

  // Pruning sits after the build, which may need dev packages, and before the runtime stage copies
  // /workspace, so the image receives the reduced node_modules.
  lines.push_back(protectedRun(commands.prune, secrets));
  // The same address and port are given under several names because the servers read different
  // ones: the standalone Next.js server takes HOSTNAME, and Nitro, which Nuxt runs on, also takes
  // the NITRO_ names.
  lines.insert(lines.end(), {
                                "FROM tavrin-base AS runtime",
                                "USER 10001:10001",
                                "WORKDIR /app",
                                "ENV NODE_ENV=production HOST=0.0.0.0 HOSTNAME=0.0.0.0 PORT=" +
                                    port + " NITRO_HOST=0.0.0.0 NITRO_PORT=" + port,
                                "COPY --from=build --chown=10001:10001 /workspace /app",
                                label,
                                "EXPOSE " + port,
                            });
  // The start paths are the build outputs below /workspace, seen from their new place below /app.
  // The Vite and vinext cases have returned above, so default catches a framework that passes the
  // first check but has no start command here.
  switch (framework) {
    case ManagedFramework::nextjs:
      lines.push_back("CMD [\"/usr/local/bin/node\",\"/app/.next/standalone/server.js\"]");
      break;
    case ManagedFramework::nuxt:
      lines.push_back("CMD [\"/usr/local/bin/node\",\"/app/.output/server/index.mjs\"]");
      break;
    case ManagedFramework::svelteKit:
      lines.push_back("CMD [\"/usr/local/bin/node\",\"/app/build/index.js\"]");
      break;
    case ManagedFramework::astro:
      lines.push_back("CMD [\"/usr/local/bin/node\",\"/app/dist/server/entry.mjs\"]");
      break;
    case ManagedFramework::genericNode:
      // A generic project has no known entry file, so its start script is run through the manager:
      // pnpm gives ["/usr/local/bin/pnpm","run","start"].
      lines.push_back(
          startLine({"/usr/local/bin/" + std::string(corvel::rawValue(inputs.packageManager)),
                     "run", "start"}));
      break;
    default:
      throw ManagedFrameworkAdapterFailure("adapter_internal_error",
                                           "an invalid framework reached generation");
  }
  return joined(lines);
}

std::vector<std::uint8_t> rustContainerfile(const RustContainerfileInputs& inputs) {
  std::string copyLine;
  std::vector<std::string> command;
  // A declared command wins even when a binary was found too. Since it may name any of the built
  // programs, the whole release directory is copied, and "/app/bin/api" then refers to the built
  // "api".
  if (inputs.declaredStartCommand) {
    copyLine = "COPY --from=builder /build/target/release /app/bin";
    command = *inputs.declaredStartCommand;
  } else if (inputs.binary) {
    copyLine = "COPY --from=builder /build/target/release/" + *inputs.binary + " /usr/local/bin/" +
               *inputs.binary;
    command = {"/usr/local/bin/" + *inputs.binary};
  } else {
    throw ManagedFrameworkAdapterFailure("adapter_internal_error",
                                         "an invalid framework reached generation");
  }
  // Only the copied build results reach the second image; sources and toolchain stay in the
  // builder. --locked makes cargo fail rather than update Cargo.lock. USER is numeric and so works
  // without an account in the runtime image.
  return joined({
      "# Generated by Tavrin for a deterministic Rust production image.",
      "FROM " + std::string(kRustBuildImage) + " AS builder",
      "WORKDIR /build",
      "COPY . .",
      protectedRun("cargo build --release --locked", inputs.buildSecretNames),
      "FROM " + std::string(kRustRuntimeImage),
      copyLine,
      "USER 10001:10001",
      "EXPOSE " + std::to_string(inputs.internalPort),
      startLine(command),
  });
}

std::vector<std::uint8_t> fastapiContainerfile(const FastAPIContainerfileInputs& inputs) {
  // A single stage in which order matters: the project is copied first because pip reads the
  // requirements file from /app, pip runs as root to install system-wide, and the switch of user
  // follows. The copy can set its owner before the account exists because the ids are numeric.
  return joined({
      "# Generated by Tavrin for a deterministic FastAPI production image.",
      "FROM " + std::string(kPythonImage),
      "ENV PYTHONDONTWRITEBYTECODE=1 PYTHONUNBUFFERED=1",
      "WORKDIR /app",
      "COPY --chown=10001:10001 . .",
      "RUN groupadd --gid 10001 tavrin && useradd --uid 10001 --gid 10001 --home-dir /app "
      "--shell /usr/sbin/nologin tavrin",
      protectedRun("python -m pip install --disable-pip-version-check --no-cache-dir -r " +
                       inputs.requirementsFile,
                   inputs.buildSecretNames),
      "USER 10001:10001",
      "EXPOSE " + std::to_string(inputs.internalPort),
      startLine(inputs.startCommand),
  });
}

}  // namespace tavrin
