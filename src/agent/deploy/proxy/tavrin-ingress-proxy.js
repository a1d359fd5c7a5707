'use strict';
// Tavrin ingress proxy: receives what the gateway forwards to a release's loopback port and
// passes it to the application container (network alias "tavrin-app"). Plain requests are
// streamed both ways without hop-by-hop headers; WebSocket upgrades become a spliced TCP
// connection. A failing application never takes the proxy down: the exchange gets 502.
// Run as the main module it serves; required, it exports its pieces for the tests.

const http = require('node:http');
const net = require('node:net');

const EXIT_INVALID_CONFIGURATION = 64;
const UPSTREAM_HOST = 'tavrin-app';
const HEALTH_PATH = '/__tavrin_health';
const UNAVAILABLE_BODY = 'Tavrin app is unavailable.\n';

const TIMERS = Object.freeze({
  upstreamIdleMs: 30000,
  upgradeConnectMs: 30000,
  // Our own bounds, not the contract's: a client gets this long for a request head, and an
  // idle keep-alive connection this long before its next request.
  headerMs: 30000,
  keepAliveMs: 30000,
});

const HOP_BY_HOP_HEADERS = new Set([
  'connection', 'keep-alive', 'proxy-authenticate', 'proxy-authorization', 'te', 'trailer',
  'transfer-encoding', 'upgrade',
]);

class ConfigurationError extends Error {}

// { upstreamHost, upstreamPort } from the environment; throws ConfigurationError.
function loadConfiguration(env) {
  if (env.TAVRIN_UPSTREAM_HOST !== UPSTREAM_HOST) {
    throw new ConfigurationError(`TAVRIN_UPSTREAM_HOST must be "${UPSTREAM_HOST}"`);
  }
  const portText = env.TAVRIN_UPSTREAM_PORT;
  const port = Number(portText);
  if (typeof portText !== 'string' || !/^[1-9][0-9]{0,4}$/.test(portText) || port > 65535) {
    throw new ConfigurationError('TAVRIN_UPSTREAM_PORT must be a whole number from 1 to 65535');
  }
  return { upstreamHost: UPSTREAM_HOST, upstreamPort: port };
}

// Raw header pairs without the hop-by-hop headers (names compared case-insensitively).
function withoutHopByHopHeaders(rawHeaders) {
  const kept = [];
  for (let index = 0; index < rawHeaders.length; index += 2) {
    if (HOP_BY_HOP_HEADERS.has(rawHeaders[index].toLowerCase())) continue;
    kept.push(rawHeaders[index], rawHeaders[index + 1]);
  }
  return kept;
}

// The content type before any ";", trimmed and lower-cased.
function mediaType(contentType) {
  if (typeof contentType !== 'string') return '';
  return contentType.split(';')[0].trim().toLowerCase();
}

// The request head of an upgrade as the application receives it: every header as received.
function upgradeRequestHead(request) {
  const lines = [`${request.method} ${request.url} HTTP/${request.httpVersion}`];
  for (let index = 0; index < request.rawHeaders.length; index += 2) {
    lines.push(`${request.rawHeaders[index]}: ${request.rawHeaders[index + 1]}`);
  }
  return `${lines.join('\r\n')}\r\n\r\n`;
}

function answerUnavailable(response) {
  if (response.destroyed || response.writableEnded) return;
  if (!response.headersSent) response.writeHead(502, { 'content-type': 'text/plain' });
  response.end(UNAVAILABLE_BODY);
}

// Listens on `options.host`:`options.port` (0.0.0.0:8080 unless a test says otherwise) and
// returns { server, ready (a promise of the address), close() }.
function startIngressProxy(config, options = {}) {
  const timers = { ...TIMERS, ...(options.timers || {}) };
  const server = http.createServer({
    headersTimeout: timers.headerMs,
    requestTimeout: 0,
    keepAliveTimeout: timers.keepAliveMs,
    // Node checks the header deadline on this interval; its default (30 s) would double it.
    connectionsCheckingInterval: Math.min(1000, timers.headerMs),
  });
  server.timeout = 0;

  server.on('request', (request, response) => {
    if (request.url === HEALTH_PATH) {
      response.writeHead(204);
      response.end();
      return;
    }
    let upstream;
    try {
      upstream = http.request({
        host: config.upstreamHost,
        port: config.upstreamPort,
        method: request.method,
        path: request.url,
        headers: withoutHopByHopHeaders(request.rawHeaders),
        setHost: false,
        agent: false,
        timeout: timers.upstreamIdleMs,
      });
    } catch {
      // A target Node's client refuses to send: the exchange fails like an unreachable app.
      answerUnavailable(response);
      return;
    }
    upstream.on('timeout', () => upstream.destroy(new Error('the application timed out')));
    upstream.on('response', (upstreamResponse) => {
      if (mediaType(upstreamResponse.headers['content-type']) === 'text/event-stream') {
        upstream.setTimeout(0);
      }
      response.writeHead(
        upstreamResponse.statusCode || 502,
        withoutHopByHopHeaders(upstreamResponse.rawHeaders),
      );
      upstreamResponse.pipe(response);
      upstreamResponse.on('error', () => response.destroy());
      upstreamResponse.on('aborted', () => response.destroy());
    });
    upstream.on('error', () => {
      if (response.headersSent) response.destroy();
      else answerUnavailable(response);
    });
    request.on('error', () => upstream.destroy());
    response.once('close', () => {
      if (!response.writableFinished) upstream.destroy();
    });
    request.pipe(upstream);
  });

  server.on('upgrade', (request, client, head) => {
    client.on('error', () => client.destroy());
    const upstream = net.connect({ host: config.upstreamHost, port: config.upstreamPort });
    // The timer covers connecting only; an established connection has no deadline here.
    const timer = setTimeout(() => upstream.destroy(), timers.upgradeConnectMs);
    const closeBoth = () => {
      clearTimeout(timer);
      client.destroy();
      upstream.destroy();
    };
    upstream.on('error', closeBoth);
    upstream.on('close', closeBoth);
    client.on('close', closeBoth);
    upstream.once('connect', () => {
      clearTimeout(timer);
      upstream.write(upgradeRequestHead(request));
      if (head.length > 0) upstream.write(head);
      client.pipe(upstream);
      upstream.pipe(client);
    });
  });

  server.on('clientError', (error, socket) => {
    if (error && error.code && error.code.startsWith('HPE_') && socket.writable) {
      socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n');
    }
    socket.destroySoon();
  });

  const ready = new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(options.port === undefined ? 8080 : options.port, options.host || '0.0.0.0', () => {
      server.removeListener('error', reject);
      // A failed accept (descriptors exhausted) is passing; the listener stays.
      server.on('error', (error) => process.stderr.write(`tavrin-ingress-proxy: ${error.message}\n`));
      resolve(server.address());
    });
  });
  return {
    server,
    ready,
    close: () => {
      server.close();
      server.closeAllConnections();
    },
  };
}

function main() {
  let config;
  try {
    config = loadConfiguration(process.env);
  } catch (error) {
    process.stderr.write(`tavrin-ingress-proxy: invalid configuration: ${error.message}\n`);
    process.exit(EXIT_INVALID_CONFIGURATION);
  }
  const proxy = startIngressProxy(config);
  proxy.ready.catch((error) => {
    process.stderr.write(`tavrin-ingress-proxy: cannot listen: ${error.message}\n`);
    process.exit(1);
  });
  for (const signal of ['SIGTERM', 'SIGINT']) process.once(signal, () => process.exit(0));
}

if (require.main === module) {
  main();
} else {
  module.exports = {
    TIMERS,
    ConfigurationError,
    loadConfiguration,
    withoutHopByHopHeaders,
    mediaType,
    upgradeRequestHead,
    startIngressProxy,
  };
}
