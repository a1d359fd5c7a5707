'use strict';
// Tavrin egress proxy: the application container's only way out of its internal network.
//
// A forward proxy on port 3128 enforces the release's canonical egress policy; in mode
// "public_https" a transparent DNS server (UDP and TCP 53) and a TLS pass-through (TCP 443) on
// the proxy's own address of the transparent network take its place. The policy and the
// private DNS mapping arrive in the environment with their hashes and are verified byte for byte
// before anything listens; every destination that is not public is refused whatever the policy
// says. Run as the main module it serves; required, it exports its pieces for the tests.

const crypto = require('node:crypto');
const dgram = require('node:dgram');
const dns = require('node:dns');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const { domainToASCII } = require('node:url');

const EGRESS_POLICY_TAG = 'tavrin.egress-policy-hash.v1';
const PRIVATE_DNS_TAG = 'tavrin.private-dns-hash.v2';
const POLICY_SCHEMA = 'tavrin.egress-policy.v1';
const PRIVATE_DNS_SCHEMA = 'tavrin.private-dns.v2';
const MODES = new Set(['deny_all', 'allow_list', 'public_https']);

const EXIT_INVALID_CONFIGURATION = 64;
const EXIT_LISTENER_FAILED = 70;

const LIMITS = Object.freeze({
  documentBytes: 16384,
  policyRules: 32,
  privateDNSRecords: 64,
  headerBytes: 16384,
  headerPairs: 128,
  activeRequestsAndTunnels: 256,
  activeTunnels: 128,
  serverConnections: 320,
  connectEarlyBytes: 65536,
  dnsMessageBytes: 4096,
  tcpDNSConnections: 64,
  tcpDNSUnprocessedBytes: 8196,
  resolutions: 64,
  udpDNSQueries: 256,
  clientHelloBytes: 65536,
  tlsRecordBytes: 18432,
});

const TIMERS = Object.freeze({
  resolutionMs: 10000,
  upstreamConnectMs: 15000,
  headerMs: 10000,
  keepAliveMs: 30000,
  keepAliveProbeMs: 60000,
  // Our own bound, not the contract's: an exchange or tunnel on which neither side sends
  // anything for five minutes gives its slot back.
  idleMs: 300000,
});

const REFUSALS = Object.freeze({
  400: ['Bad Request', 'Tavrin received a malformed proxy request.'],
  403: ['Forbidden', 'Tavrin egress policy denied this destination.'],
  431: ['Request Header Fields Too Large', 'Tavrin refused oversized proxy headers.'],
  502: ['Bad Gateway', 'The public destination is unavailable.'],
  503: ['Service Unavailable', 'Tavrin egress capacity is temporarily exhausted.'],
  504: ['Gateway Timeout', 'The public destination timed out.'],
});

// The ingress proxy's list plus proxy-connection.
const HOP_BY_HOP_HEADERS = new Set([
  'connection', 'keep-alive', 'proxy-authenticate', 'proxy-authorization', 'te', 'trailer',
  'transfer-encoding', 'upgrade', 'proxy-connection',
]);

// --- canonical JSON and document hashes ------------------------------------------------------

function compareUtf8(left, right) {
  return Buffer.compare(Buffer.from(left, 'utf8'), Buffer.from(right, 'utf8'));
}

// Keys sorted by their UTF-8 bytes, no white space, "/" not escaped, only the quote, the
// backslash and U+0000-U+001F escaped (JSON.stringify's string form), integers as plain
// numbers: the agent's writer, byte for byte.
function canonicalJson(value) {
  if (value === null) return 'null';
  switch (typeof value) {
    case 'string':
      return JSON.stringify(value);
    case 'boolean':
      return value ? 'true' : 'false';
    case 'number':
      if (!Number.isSafeInteger(value)) throw new Error('no canonical form for a non-integer');
      return String(value);
    case 'object':
      if (Array.isArray(value)) return `[${value.map(canonicalJson).join(',')}]`;
      return `{${Object.keys(value)
        .sort(compareUtf8)
        .map((key) => `${JSON.stringify(key)}:${canonicalJson(value[key])}`)
        .join(',')}}`;
    default:
      throw new Error('no canonical form for this value');
  }
}

function documentHash(tag, bytes) {
  const hash = crypto.createHash('sha256');
  hash.update(Buffer.from(tag, 'ascii'));
  hash.update(Buffer.from([0]));
  hash.update(bytes);
  return `sha256:${hash.digest('hex')}`;
}

class ConfigurationError extends Error {}

function hasExactKeys(value, keys) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return false;
  const own = Object.keys(value);
  return own.length === keys.length && keys.every((key) => Object.hasOwn(value, key));
}

// The bytes of a document handed over as canonical base64 with its hash, after every check of
// the hand-over; the parsed JSON value.
function verifiedDocument(base64, hash, tag, what) {
  if (typeof hash !== 'string' || !/^sha256:[0-9a-f]{64}$/.test(hash)) {
    throw new ConfigurationError(`${what}: the hash is not a sha256 digest`);
  }
  if (typeof base64 !== 'string' || base64.length > Math.ceil(LIMITS.documentBytes / 3) * 4) {
    throw new ConfigurationError(`${what}: the document is missing or too long`);
  }
  const bytes = Buffer.from(base64, 'base64');
  if (bytes.length < 1 || bytes.length > LIMITS.documentBytes) {
    throw new ConfigurationError(`${what}: the document must hold 1 to 16384 bytes`);
  }
  if (bytes.toString('base64') !== base64) {
    throw new ConfigurationError(`${what}: the base64 text is not canonical`);
  }
  if (documentHash(tag, bytes) !== hash) {
    throw new ConfigurationError(`${what}: the hash does not match the document`);
  }
  let value;
  try {
    value = JSON.parse(bytes.toString('utf8'));
  } catch {
    throw new ConfigurationError(`${what}: the document is not JSON`);
  }
  return { bytes, value };
}

function ruleKey(hostname, port, scheme) {
  return `${hostname}:${String(port).padStart(5, '0')}:${scheme}`;
}

// The canonical egress policy, verified: { mode, rules, keys }.
function parsePolicyDocument(base64, hash) {
  const what = 'egress policy';
  const { bytes, value } = verifiedDocument(base64, hash, EGRESS_POLICY_TAG, what);
  const invalid = (why) => new ConfigurationError(`${what}: ${why}`);
  if (!hasExactKeys(value, ['mode', 'rules', 'schema'])) throw invalid('unexpected keys');
  if (value.schema !== POLICY_SCHEMA) throw invalid('unknown schema');
  if (!MODES.has(value.mode)) throw invalid('unknown mode');
  const { rules } = value;
  if (!Array.isArray(rules) || rules.length > LIMITS.policyRules) throw invalid('bad rule list');
  if ((value.mode === 'allow_list') !== (rules.length > 0)) throw invalid('rule count');
  const keys = [];
  for (const rule of rules) {
    if (!hasExactKeys(rule, ['hostname', 'port', 'scheme'])) throw invalid('bad rule');
    const pair =
      (rule.scheme === 'http' && rule.port === 80) ||
      (rule.scheme === 'https' && rule.port === 443);
    if (!pair) throw invalid('scheme and port do not match');
    if (canonicalDnsHostname(rule.hostname) !== rule.hostname) {
      throw invalid('host name not canonical');
    }
    const key = ruleKey(rule.hostname, rule.port, rule.scheme);
    if (keys.length > 0 && !(keys[keys.length - 1] < key)) throw invalid('rules out of order');
    keys.push(key);
  }
  if (!Buffer.from(canonicalJson(value), 'utf8').equals(bytes)) throw invalid('not in canonical form');
  return { mode: value.mode, rules, keys: new Set(keys) };
}

// The canonical private DNS mapping, verified: a Map from host name to connector address.
function parsePrivateDNSDocument(base64, hash) {
  const what = 'private DNS mapping';
  const { bytes, value } = verifiedDocument(base64, hash, PRIVATE_DNS_TAG, what);
  const invalid = (why) => new ConfigurationError(`${what}: ${why}`);
  if (!hasExactKeys(value, ['records', 'schema'])) throw invalid('unexpected keys');
  if (value.schema !== PRIVATE_DNS_SCHEMA) throw invalid('unknown schema');
  const { records } = value;
  if (!Array.isArray(records) || records.length < 1 || records.length > LIMITS.privateDNSRecords) {
    throw invalid('record count');
  }
  const mapping = new Map();
  let previous = null;
  for (const record of records) {
    if (!hasExactKeys(record, ['hostname', 'ipv4'])) throw invalid('bad record');
    if (canonicalDnsHostname(record.hostname) !== record.hostname) {
      throw invalid('host name not canonical');
    }
    if (!isPrivateConnectorIPv4(record.ipv4)) throw invalid('not a private connector address');
    // Ascending by name then address with no name twice: strictly ascending names.
    if (previous !== null && !(previous.hostname < record.hostname)) {
      throw invalid('records out of order or repeated');
    }
    previous = record;
    mapping.set(record.hostname, record.ipv4);
  }
  if (!Buffer.from(canonicalJson(value), 'utf8').equals(bytes)) throw invalid('not in canonical form');
  return mapping;
}

// --- addresses --------------------------------------------------------------------------------

// Four parts, each "0" or 1 to 3 digits without a leading zero, at most 255; else null.
function parseIPv4(text) {
  if (typeof text !== 'string') return null;
  const parts = text.split('.');
  if (parts.length !== 4) return null;
  const octets = [];
  for (const part of parts) {
    if (!/^(0|[1-9][0-9]{0,2})$/.test(part)) return null;
    const value = Number(part);
    if (value > 255) return null;
    octets.push(value);
  }
  return octets;
}

function ipv4Number(octets) {
  return ((octets[0] << 24) | (octets[1] << 16) | (octets[2] << 8) | octets[3]) >>> 0;
}

function isPrivateConnectorIPv4(text) {
  const octets = parseIPv4(text);
  if (octets === null) return false;
  const [first, second] = octets;
  return (
    first === 10 ||
    (first === 172 && second >= 16 && second <= 31) ||
    (first === 192 && second === 168) ||
    (first === 198 && (second === 18 || second === 19))
  );
}

// "a.b.c.d/n", the address the first of its block; null otherwise.
function parseIPv4Subnet(text) {
  if (typeof text !== 'string') return null;
  const match = /^([^/]+)\/(0|[1-9][0-9]?)$/.exec(text);
  if (!match) return null;
  const octets = parseIPv4(match[1]);
  const prefix = Number(match[2]);
  if (octets === null || prefix > 32) return null;
  const mask = prefix === 0 ? 0 : (0xffffffff << (32 - prefix)) >>> 0;
  const network = ipv4Number(octets);
  if ((network & mask) >>> 0 !== network) return null;
  return { network, mask, text };
}

function subnetContains(subnet, address) {
  const octets = parseIPv4(address);
  return octets !== null && ((ipv4Number(octets) & subnet.mask) >>> 0) === subnet.network;
}

const BLOCKED_IPV4 = [
  '0.0.0.0/8', '10.0.0.0/8', '100.64.0.0/10', '127.0.0.0/8', '169.254.0.0/16', '172.16.0.0/12',
  '192.0.0.0/24', '192.0.2.0/24', '192.31.196.0/24', '192.52.193.0/24', '192.88.99.0/24',
  '192.168.0.0/16', '192.175.48.0/24', '198.18.0.0/15', '198.51.100.0/24', '203.0.113.0/24',
  '224.0.0.0/4', '240.0.0.0/4',
].map(parseIPv4Subnet);

function isBlockedIPv4(text) {
  if (parseIPv4(text) === null) return true;
  return BLOCKED_IPV4.some((subnet) => subnetContains(subnet, text));
}

// The 16 bytes of an IPv6 address without a zone index; null otherwise.
function parseIPv6(text) {
  if (typeof text !== 'string' || text.includes('%') || !net.isIPv6(text)) return null;
  let body = text;
  const tail = [];
  const lastColon = body.lastIndexOf(':');
  if (body.slice(lastColon + 1).includes('.')) {
    const octets = parseIPv4(body.slice(lastColon + 1));
    if (octets === null) return null;
    tail.push((octets[0] << 8) | octets[1], (octets[2] << 8) | octets[3]);
    body = body.slice(0, lastColon + 1);
    if (body.endsWith(':') && !body.endsWith('::')) body = body.slice(0, -1);
  }
  const halves = body.split('::');
  if (halves.length > 2) return null;
  const groupsOf = (part) => (part === '' ? [] : part.split(':').map((g) => parseInt(g, 16)));
  const head = groupsOf(halves[0]);
  const rest = halves.length === 2 ? groupsOf(halves[1]) : [];
  const known = head.length + rest.length + tail.length;
  if (known > 8 || (halves.length === 1 && known !== 8)) return null;
  const groups = [...head, ...new Array(8 - known).fill(0), ...rest, ...tail];
  const bytes = new Uint8Array(16);
  groups.forEach((group, index) => {
    bytes[index * 2] = group >> 8;
    bytes[index * 2 + 1] = group & 0xff;
  });
  return bytes;
}

function ipv6Prefix(text) {
  const [address, bits] = text.split('/');
  return { bytes: parseIPv6(address), bits: Number(bits) };
}

const BLOCKED_IPV6 = [
  '::/96', '::ffff:0:0/96', 'fc00::/7', 'fe80::/10', 'fec0::/10', 'ff00::/8', '100::/64',
  '100:0:0:1::/64', '64:ff9b::/96', '64:ff9b:1::/48', '2001::/32', '2001:2::/48',
  '2001:10::/28', '2001:20::/28', '2001:db8::/32', '2002::/16', '3fff::/20', '5f00::/16',
].map(ipv6Prefix);

function ipv6InPrefix(bytes, prefix) {
  for (let bit = 0; bit < prefix.bits; bit += 1) {
    const mask = 0x80 >> (bit % 8);
    if ((bytes[bit >> 3] & mask) !== (prefix.bytes[bit >> 3] & mask)) return false;
  }
  return true;
}

function isBlockedIPv6(text) {
  const bytes = parseIPv6(text);
  if (bytes === null) return true;
  return BLOCKED_IPV6.some((prefix) => ipv6InPrefix(bytes, prefix));
}

// The real predicate: whether an address may never be a destination.
function isBlockedAddress(text) {
  if (net.isIPv4(text)) return isBlockedIPv4(text);
  if (typeof text === 'string' && (net.isIPv6(text) || text.includes('%'))) {
    return isBlockedIPv6(text);
  }
  return true;
}

// --- host names ----------------------------------------------------------------------------

const FORBIDDEN_HOST_CHARACTERS = '/\\@:#?[]%*';
const DNS_LABEL = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/;

// The canonical DNS host name of a text (one final dot dropped, IDNA ASCII form, lower case,
// at most 253 bytes, labels of 1 to 63 letters, digits and inner hyphens), or null.
function canonicalDnsHostname(text) {
  if (typeof text !== 'string' || text.length === 0 || text.trim() !== text) return null;
  for (const character of text) {
    const code = character.codePointAt(0);
    if (code <= 0x20 || code === 0x7f || FORBIDDEN_HOST_CHARACTERS.includes(character)) {
      return null;
    }
  }
  let name = text.endsWith('.') ? text.slice(0, -1) : text;
  if (name.length === 0 || name.endsWith('.')) return null;
  name = domainToASCII(name).toLowerCase();
  if (name.length === 0 || name.length > 253) return null;
  return name.split('.').every((label) => DNS_LABEL.test(label)) ? name : null;
}

// The host of a request: an IPv6 literal without its brackets, an IP literal lower-cased,
// anything else as its canonical DNS name; null when it does not normalise.
function normalizeRequestHost(host) {
  if (typeof host !== 'string') return null;
  if (host.startsWith('[') && host.endsWith(']')) {
    const inner = host.slice(1, -1);
    return net.isIPv6(inner) ? inner.toLowerCase() : null;
  }
  if (net.isIP(host) !== 0) return host.toLowerCase();
  return canonicalDnsHostname(host);
}

const BLOCKED_NAMES = new Set([
  '', 'localhost', 'metadata', 'instance-data', 'example', 'invalid', 'test', 'onion', 'home.arpa',
]);
const BLOCKED_SUFFIXES = [
  '.localhost', '.local', '.internal', '.example', '.invalid', '.test', '.onion', '.home.arpa',
];

function isBlockedName(name) {
  if (BLOCKED_NAMES.has(name)) return true;
  return BLOCKED_SUFFIXES.some((suffix) => name.endsWith(suffix));
}

// --- policy and screening -----------------------------------------------------------------

// `policy` null is the legacy public mode.
function policyAllows(policy, host, scheme, port) {
  if (policy === null) return true;
  switch (policy.mode) {
    case 'deny_all':
      return false;
    case 'public_https':
      return scheme === 'https' && port === 443;
    case 'allow_list':
      return policy.keys.has(ruleKey(host, port, scheme));
    default:
      return false;
  }
}

class ScreeningError extends Error {
  constructor(kind, cause) {
    super(kind);
    this.kind = kind;
    this.cause = cause;
  }
}

function screeningStatus(error) {
  if (error instanceof ScreeningError && error.kind === 'destination_blocked') return 403;
  if (error instanceof ScreeningError && error.kind === 'dns_timeout') return 504;
  return 502;
}

function systemResolve(name) {
  return dns.promises.lookup(name, { all: true, verbatim: true });
}

// A counter of running resolutions shared by every caller of one proxy.
function makeScreener({ isBlocked, resolve = systemResolve, resolutionMs = TIMERS.resolutionMs }) {
  let activeResolutions = 0;
  const resolveBounded = (name) =>
    new Promise((resolvePromise, reject) => {
      if (activeResolutions >= LIMITS.resolutions) {
        reject(new ScreeningError('dns_capacity'));
        return;
      }
      activeResolutions += 1;
      let settled = false;
      const settle = () => {
        if (settled) return false;
        settled = true;
        activeResolutions -= 1;
        clearTimeout(timer);
        return true;
      };
      const timer = setTimeout(() => {
        if (settle()) reject(new ScreeningError('dns_timeout'));
      }, resolutionMs);
      Promise.resolve()
        .then(() => resolve(name))
        .then(
          (answers) => settle() && resolvePromise(answers),
          (error) => settle() && reject(new ScreeningError('resolver_error', error)),
        );
    });

  // The one address to connect to for `host` (already normalised); throws ScreeningError.
  async function screen(host) {
    if (isBlockedName(host)) throw new ScreeningError('destination_blocked');
    if (net.isIP(host) !== 0) {
      if (isBlocked(host)) throw new ScreeningError('destination_blocked');
      return host;
    }
    const answers = await resolveBounded(host);
    if (!Array.isArray(answers) || answers.length === 0) {
      throw new ScreeningError('destination_blocked');
    }
    let first = null;
    for (const answer of answers) {
      const family = answer && (answer.family === 4 || answer.family === 'IPv4') ? 4 : 6;
      const valid =
        answer &&
        (family === 4 ? parseIPv4(answer.address) !== null : parseIPv6(answer.address) !== null);
      if (!valid || isBlocked(answer.address)) throw new ScreeningError('destination_blocked');
      if (family === 4 && first === null) first = answer.address;
    }
    if (first === null) throw new ScreeningError('destination_unavailable');
    return first;
  }

  return { screen, activeResolutions: () => activeResolutions };
}

// --- configuration --------------------------------------------------------------------------

// Every check of the environment at start; throws ConfigurationError. `interfaces` is what
// os.networkInterfaces() returns.
function loadConfiguration(env, interfaces) {
  const has = (name) => Object.hasOwn(env, name) && env[name] !== undefined;
  let policy = null;
  if (has('TAVRIN_EGRESS_LEGACY_PUBLIC')) {
    if (env.TAVRIN_EGRESS_LEGACY_PUBLIC !== '1') {
      throw new ConfigurationError('TAVRIN_EGRESS_LEGACY_PUBLIC must be "1"');
    }
    if (has('TAVRIN_EGRESS_POLICY_B64') || has('TAVRIN_EGRESS_POLICY_SHA256')) {
      throw new ConfigurationError('the legacy mode takes no policy');
    }
  } else {
    if (!has('TAVRIN_EGRESS_POLICY_B64') || !has('TAVRIN_EGRESS_POLICY_SHA256')) {
      throw new ConfigurationError('the egress policy is missing');
    }
    policy = parsePolicyDocument(env.TAVRIN_EGRESS_POLICY_B64, env.TAVRIN_EGRESS_POLICY_SHA256);
  }

  let privateDNS = new Map();
  if (has('TAVRIN_PRIVATE_DNS_B64') || has('TAVRIN_PRIVATE_DNS_SHA256')) {
    if (!env.TAVRIN_PRIVATE_DNS_B64 || !env.TAVRIN_PRIVATE_DNS_SHA256) {
      throw new ConfigurationError('the private DNS mapping needs both of its variables');
    }
    privateDNS = parsePrivateDNSDocument(env.TAVRIN_PRIVATE_DNS_B64, env.TAVRIN_PRIVATE_DNS_SHA256);
  }

  const transparent = policy !== null && policy.mode === 'public_https';
  let endpoint = null;
  if (transparent) {
    const subnet = parseIPv4Subnet(env.TAVRIN_TRANSPARENT_SUBNET);
    if (subnet === null) throw new ConfigurationError('TAVRIN_TRANSPARENT_SUBNET is invalid');
    const candidates = Object.values(interfaces || {})
      .flat()
      .filter((entry) => entry && (entry.family === 'IPv4' || entry.family === 4))
      .filter((entry) => !entry.internal && subnetContains(subnet, entry.address));
    if (candidates.length !== 1) {
      throw new ConfigurationError('no single address of this container is in the subnet');
    }
    endpoint = { address: candidates[0].address, subnet: subnet.text };
  } else if (has('TAVRIN_TRANSPARENT_SUBNET')) {
    throw new ConfigurationError('TAVRIN_TRANSPARENT_SUBNET belongs to mode public_https only');
  }

  // Tests on private networks name the subnets whose addresses count as public. The agent
  // never sets this variable.
  const testPublicSubnets = [];
  if (has('TAVRIN_EGRESS_TEST_ONLY_PUBLIC_SUBNETS')) {
    for (const text of env.TAVRIN_EGRESS_TEST_ONLY_PUBLIC_SUBNETS.split(',')) {
      const subnet = parseIPv4Subnet(text);
      if (subnet === null) throw new ConfigurationError('invalid test-only public subnet');
      testPublicSubnets.push(subnet);
    }
  }

  return { policy, privateDNS, endpoint, testPublicSubnets };
}

function addressPredicate(config) {
  if (config.testPublicSubnets.length === 0) return isBlockedAddress;
  return (address) =>
    !config.testPublicSubnets.some((subnet) => subnetContains(subnet, address)) &&
    isBlockedAddress(address);
}

// --- headers ------------------------------------------------------------------------------

// Raw header pairs without the hop-by-hop headers and those the message's own Connection
// header names.
function withoutHopByHopHeaders(rawHeaders) {
  const named = new Set();
  for (let index = 0; index < rawHeaders.length; index += 2) {
    if (rawHeaders[index].toLowerCase() === 'connection') {
      for (const token of rawHeaders[index + 1].split(',')) {
        const name = token.trim().toLowerCase();
        if (name) named.add(name);
      }
    }
  }
  const kept = [];
  for (let index = 0; index < rawHeaders.length; index += 2) {
    const name = rawHeaders[index].toLowerCase();
    if (HOP_BY_HOP_HEADERS.has(name) || named.has(name)) continue;
    kept.push(rawHeaders[index], rawHeaders[index + 1]);
  }
  return kept;
}

// The headers of a forwarded request: without hop-by-hop headers, "host" set to the host.
function forwardRequestHeaders(rawHeaders, host) {
  const kept = withoutHopByHopHeaders(rawHeaders);
  const headers = [];
  for (let index = 0; index < kept.length; index += 2) {
    if (kept[index].toLowerCase() === 'host') continue;
    headers.push(kept[index], kept[index + 1]);
  }
  const hostValue = net.isIPv6(host) ? `[${host}]` : host;
  return ['host', hostValue, ...headers];
}

function refusalStatusLine(status) {
  return `HTTP/1.1 ${status} ${REFUSALS[status][0]}\r\nConnection: close\r\n\r\n`;
}

function refuseResponse(response, status) {
  if (response.headersSent) {
    response.destroy();
    return;
  }
  if (response.destroyed || response.writableEnded) return;
  const body = `${REFUSALS[status][1]}\n`;
  response.writeHead(status, REFUSALS[status][0], {
    'content-type': 'text/plain',
    'content-length': Buffer.byteLength(body),
    connection: 'close',
  });
  response.end(body);
}

function refuseSocket(socket, status) {
  if (socket.destroyed) return;
  socket.end(refusalStatusLine(status));
  socket.destroySoon();
}

// Node reports a header block over maxHeaderSize as HPE_HEADER_OVERFLOW; everything else the
// parser refuses is a malformed request.
function answerClientError(error, socket) {
  if (error && error.code === 'HPE_HEADER_OVERFLOW' && socket.writable) {
    socket.end(refusalStatusLine(431));
  } else if (error && error.code && error.code.startsWith('HPE_') && socket.writable) {
    socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n');
  }
  socket.destroySoon ? socket.destroySoon() : socket.destroy();
}

// --- transparent DNS ------------------------------------------------------------------------

const DNS_LABEL_WIRE = /^[A-Za-z0-9-]+$/;

// A query we answer: one question, uncompressed, no answer or authority records; null for
// anything else.
function parseDnsQuery(message) {
  if (!Buffer.isBuffer(message) || message.length < 17 || message.length > LIMITS.dnsMessageBytes) {
    return null;
  }
  const flags = message.readUInt16BE(2);
  if ((flags & 0x8000) !== 0 || ((flags >> 11) & 0x0f) !== 0) return null;
  if (message.readUInt16BE(4) !== 1 || message.readUInt16BE(6) !== 0) return null;
  if (message.readUInt16BE(8) !== 0) return null;
  const labels = [];
  let offset = 12;
  let nameBytes = 0;
  for (;;) {
    if (offset >= message.length) return null;
    const length = message[offset];
    if (length === 0) {
      offset += 1;
      break;
    }
    if (length > 63 || offset + 1 + length > message.length) return null;
    const label = message.toString('latin1', offset + 1, offset + 1 + length);
    if (!DNS_LABEL_WIRE.test(label)) return null;
    nameBytes += 1 + length;
    if (nameBytes > 254) return null;
    labels.push(label);
    offset += 1 + length;
  }
  if (labels.length === 0 || offset + 4 > message.length) return null;
  const name = canonicalDnsHostname(labels.join('.'));
  if (name === null) return null;
  return {
    id: message.readUInt16BE(0),
    recursionDesired: (flags & 0x0100) !== 0,
    name,
    type: message.readUInt16BE(offset),
    class: message.readUInt16BE(offset + 2),
    question: message.subarray(12, offset + 4),
  };
}

const DNS_RCODE = Object.freeze({ success: 0, serverFailure: 2, refused: 5 });

function buildDnsResponse(query, rcode, address) {
  const header = Buffer.alloc(12);
  header.writeUInt16BE(query.id, 0);
  header.writeUInt16BE(0x8000 | (query.recursionDesired ? 0x0100 : 0) | 0x0080 | rcode, 2);
  header.writeUInt16BE(1, 4);
  header.writeUInt16BE(address ? 1 : 0, 6);
  const parts = [header, query.question];
  if (address) {
    parts.push(Buffer.from([0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 5, 0, 4, ...parseIPv4(address)]));
  }
  return Buffer.concat(parts);
}

// The answer to one query, or null when it gets none.
async function answerDnsQuery(message, { privateDNS, endpointAddress, screen }) {
  const query = parseDnsQuery(message);
  if (query === null) return null;
  if (query.type !== 1 || query.class !== 1) return buildDnsResponse(query, DNS_RCODE.success);
  const mapped = privateDNS.get(query.name);
  if (mapped !== undefined) return buildDnsResponse(query, DNS_RCODE.success, mapped);
  if (isBlockedName(query.name)) return buildDnsResponse(query, DNS_RCODE.refused);
  try {
    await screen(query.name);
  } catch (error) {
    const blocked = error instanceof ScreeningError && error.kind === 'destination_blocked';
    return buildDnsResponse(query, blocked ? DNS_RCODE.refused : DNS_RCODE.serverFailure);
  }
  return buildDnsResponse(query, DNS_RCODE.success, endpointAddress);
}

// --- TLS ClientHello ------------------------------------------------------------------------

// { status: 'incomplete' } until a whole ClientHello is buffered, then 'complete' with its
// server name (null without one), or 'invalid'.
function parseClientHello(buffer) {
  if (buffer.length > LIMITS.clientHelloBytes) return { status: 'invalid' };
  const handshake = [];
  let handshakeLength = 0;
  let offset = 0;
  while (offset + 5 <= buffer.length) {
    const recordLength = buffer.readUInt16BE(offset + 3);
    if (buffer[offset] !== 22 || recordLength < 1 || recordLength > LIMITS.tlsRecordBytes) {
      return { status: 'invalid' };
    }
    if (offset + 5 + recordLength > buffer.length) break;
    handshake.push(buffer.subarray(offset + 5, offset + 5 + recordLength));
    handshakeLength += recordLength;
    offset += 5 + recordLength;
    const message = Buffer.concat(handshake, handshakeLength);
    if (message[0] !== 1) return { status: 'invalid' };
    if (message.length < 4) continue;
    const bodyLength = message.readUIntBE(1, 3);
    if (bodyLength < 34 || bodyLength + 4 > LIMITS.clientHelloBytes) return { status: 'invalid' };
    if (message.length >= 4 + bodyLength) return parseClientHelloBody(message.subarray(4, 4 + bodyLength));
  }
  return { status: 'incomplete' };
}

function parseClientHelloBody(body) {
  const invalid = { status: 'invalid' };
  const end = body.length;
  let offset = 34;
  if (offset + 1 > end) return invalid;
  offset += 1 + body[offset];
  if (offset + 2 > end) return invalid;
  const cipherSuites = body.readUInt16BE(offset);
  if (cipherSuites < 2 || cipherSuites % 2 !== 0) return invalid;
  offset += 2 + cipherSuites;
  if (offset + 1 > end) return invalid;
  const compressionMethods = body[offset];
  if (compressionMethods < 1) return invalid;
  offset += 1 + compressionMethods;
  if (offset > end) return invalid;
  if (offset === end) return { status: 'complete', serverName: null };
  if (offset + 2 > end || offset + 2 + body.readUInt16BE(offset) !== end) return invalid;
  offset += 2;
  let serverName = null;
  let seen = false;
  while (offset < end) {
    if (offset + 4 > end) return invalid;
    const type = body.readUInt16BE(offset);
    const length = body.readUInt16BE(offset + 2);
    const data = offset + 4;
    if (data + length > end) return invalid;
    if (type === 0) {
      if (seen || length < 5) return invalid;
      seen = true;
      const listLength = body.readUInt16BE(data);
      const nameLength = body.readUInt16BE(data + 3);
      if (listLength !== length - 2 || body[data + 2] !== 0) return invalid;
      if (nameLength < 1 || 3 + nameLength !== listLength) return invalid;
      serverName = body.toString('latin1', data + 5, data + 5 + nameLength);
    }
    offset = data + length;
  }
  return offset === end ? { status: 'complete', serverName } : invalid;
}

// The name a ClientHello may be passed through for, or null.
function passThroughName(serverName) {
  if (typeof serverName !== 'string' || !/^[\x21-\x7e]+$/.test(serverName)) return null;
  const name = canonicalDnsHostname(serverName);
  if (name === null || net.isIP(name) !== 0 || isBlockedName(name)) return null;
  return name;
}

// --- the proxy ------------------------------------------------------------------------------

function once(action) {
  let done = false;
  return () => {
    if (done) return;
    done = true;
    action();
  };
}

function spliceSockets(left, right) {
  left.pipe(right);
  right.pipe(left);
  const closeBoth = () => {
    left.destroy();
    right.destroy();
  };
  for (const socket of [left, right]) {
    socket.on('error', closeBoth);
    socket.on('close', closeBoth);
  }
}

// Starts every listener of the configuration. `options` (for tests): proxyHost, proxyPort,
// dnsPort, tlsPort, upstreamPorts {http, https}, resolve, timers (overrides). Returns
// { ready (a promise of the listening addresses), close(), state() }; `onFatal(error)` is
// called when a transparent listener fails.
function startEgressProxy(config, options = {}) {
  const timers = { ...TIMERS, ...(options.timers || {}) };
  const upstreamPorts = { http: 80, https: 443, ...(options.upstreamPorts || {}) };
  const onFatal = options.onFatal || (() => {});
  const transparent = config.endpoint !== null;
  const screener = makeScreener({
    isBlocked: addressPredicate(config),
    resolve: options.resolve,
    resolutionMs: timers.resolutionMs,
  });
  const counters = { requests: 0, tunnels: 0, udpQueries: 0 };
  let ready = !transparent;

  const reserveRequest = () => {
    if (counters.requests + counters.tunnels >= LIMITS.activeRequestsAndTunnels) return null;
    counters.requests += 1;
    return once(() => {
      counters.requests -= 1;
    });
  };
  const reserveTunnel = () => {
    if (counters.tunnels >= LIMITS.activeTunnels) return null;
    if (counters.requests + counters.tunnels >= LIMITS.activeRequestsAndTunnels) return null;
    counters.tunnels += 1;
    return once(() => {
      counters.tunnels -= 1;
    });
  };

  // The upstream socket for an address, with the connect deadline: `onTimeout` when it is not
  // connected in time.
  const connectUpstream = (address, port, onTimeout) => {
    const upstream = net.connect({ host: address, port });
    const timer = setTimeout(() => {
      upstream.destroy();
      onTimeout();
    }, timers.upstreamConnectMs);
    upstream.once('connect', () => clearTimeout(timer));
    upstream.once('close', () => clearTimeout(timer));
    return upstream;
  };

  // --- forward proxy ---
  const proxy = http.createServer({
    maxHeaderSize: LIMITS.headerBytes,
    headersTimeout: timers.headerMs,
    requestTimeout: 0,
    keepAliveTimeout: timers.keepAliveMs,
    // Node checks the header deadline on this interval; its default (30 s) would triple it.
    connectionsCheckingInterval: Math.min(1000, timers.headerMs),
  });
  proxy.timeout = 0;
  proxy.maxConnections = LIMITS.serverConnections;
  proxy.maxHeadersCount = 0;
  proxy.on('clientError', answerClientError);

  proxy.on('request', (request, response) => {
    if (request.url === '/__tavrin_health') {
      response.writeHead(ready ? 204 : 503);
      response.end();
      return;
    }
    if (transparent) return refuseResponse(response, 403);
    const release = reserveRequest();
    if (release === null) return refuseResponse(response, 503);
    response.once('close', release);
    if (request.rawHeaders.length / 2 > LIMITS.headerPairs) return refuseResponse(response, 431);
    let target;
    try {
      target = new URL(request.url);
    } catch {
      return refuseResponse(response, 400);
    }
    const host = normalizeRequestHost(target.hostname);
    if (host === null) return refuseResponse(response, 400);
    const port = target.port === '' ? 80 : Number(target.port);
    if (target.protocol !== 'http:' || target.username || target.password || port !== 80) {
      return refuseResponse(response, 403);
    }
    if (!policyAllows(config.policy, host, 'http', 80)) return refuseResponse(response, 403);
    screener.screen(host).then(
      (address) => forwardPlain(request, response, host, address, `${target.pathname}${target.search}`),
      (error) => refuseResponse(response, screeningStatus(error)),
    );
  });

  const forwardPlain = (request, response, host, address, path) => {
    if (response.destroyed || response.writableEnded) return;
    let timedOut = false;
    let upstream;
    try {
      upstream = http.request({
        host: address,
        port: upstreamPorts.http,
        method: request.method,
        path,
        headers: forwardRequestHeaders(request.rawHeaders, host),
        setHost: false,
        agent: false,
        timeout: timers.idleMs,
      });
    } catch {
      refuseResponse(response, 400);
      return;
    }
    const timer = setTimeout(() => {
      timedOut = true;
      upstream.destroy(new Error('upstream connect timed out'));
    }, timers.upstreamConnectMs);
    upstream.once('socket', (socket) => {
      if (!socket.connecting) clearTimeout(timer);
      socket.once('connect', () => clearTimeout(timer));
    });
    upstream.on('timeout', () => {
      timedOut = true;
      upstream.destroy(new Error('upstream idle'));
    });
    upstream.on('response', (upstreamResponse) => {
      if (response.destroyed) {
        upstream.destroy();
        return;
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
      clearTimeout(timer);
      if (response.headersSent) response.destroy();
      else refuseResponse(response, timedOut ? 504 : 502);
    });
    upstream.on('close', () => clearTimeout(timer));
    response.once('close', () => {
      if (!response.writableFinished) upstream.destroy();
    });
    request.on('error', () => upstream.destroy());
    request.pipe(upstream);
  };

  proxy.on('connect', (request, socket, head) => {
    socket.on('error', () => socket.destroy());
    if (transparent) return refuseSocket(socket, 403);
    const release = reserveTunnel();
    if (release === null) return refuseSocket(socket, 503);
    socket.once('close', release);
    if (request.rawHeaders.length / 2 > LIMITS.headerPairs || head.length > LIMITS.connectEarlyBytes) {
      return refuseSocket(socket, 431);
    }
    // Bytes the client sends before the tunnel stands wait here, within the same bound.
    const early = [head];
    let earlyBytes = head.length;
    const buffer = (chunk) => {
      earlyBytes += chunk.length;
      if (earlyBytes > LIMITS.connectEarlyBytes) socket.destroy();
      else early.push(chunk);
    };
    socket.on('data', buffer);

    let target;
    try {
      target = new URL(`http://${request.url}`);
    } catch {
      return refuseSocket(socket, 400);
    }
    const host = normalizeRequestHost(target.hostname);
    if (host === null) return refuseSocket(socket, 400);
    const written443 = request.url.endsWith(':443') && target.port === '443';
    const bare =
      !target.username && !target.password && target.pathname === '/' && !target.search && !target.hash;
    if (!written443 || !bare || !policyAllows(config.policy, host, 'https', 443)) {
      return refuseSocket(socket, 403);
    }
    screener.screen(host).then(
      (address) => {
        if (socket.destroyed) return;
        let established = false;
        const upstream = connectUpstream(address, upstreamPorts.https, () =>
          refuseSocket(socket, 504),
        );
        upstream.on('error', () => {
          if (!established) refuseSocket(socket, 502);
          else socket.destroy();
        });
        socket.once('close', () => upstream.destroy());
        upstream.once('connect', () => {
          if (socket.destroyed) {
            upstream.destroy();
            return;
          }
          established = true;
          socket.removeListener('data', buffer);
          for (const side of [socket, upstream]) {
            side.setKeepAlive(true, timers.keepAliveProbeMs);
            side.setTimeout(timers.idleMs, () => side.destroy());
          }
          socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
          for (const chunk of early) if (chunk.length > 0) upstream.write(chunk);
          spliceSockets(socket, upstream);
        });
      },
      (error) => refuseSocket(socket, screeningStatus(error)),
    );
  });

  const servers = [proxy];
  const listening = [];
  const listen = (server, port, host) =>
    new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(port, host, () => {
        server.removeListener('error', reject);
        resolve(server.address());
      });
    });
  const proxyHost = options.proxyHost || (transparent ? '127.0.0.1' : '0.0.0.0');
  const proxyPort = options.proxyPort === undefined ? 3128 : options.proxyPort;
  const addresses = {};
  listening.push(listen(proxy, proxyPort, proxyHost).then((address) => {
    addresses.proxy = address;
    // A failed accept (descriptors exhausted) is passing; the listener stays.
    proxy.on('error', (error) => process.stderr.write(`tavrin-egress-proxy: ${error.message}\n`));
  }));

  if (transparent) {
    const dnsContext = {
      privateDNS: config.privateDNS,
      endpointAddress: config.endpoint.address,
      screen: screener.screen,
    };
    const fatal = (error) => onFatal(error);

    // UDP DNS.
    const udp = dgram.createSocket('udp4');
    udp.on('message', (message, remote) => {
      if (message.length > LIMITS.dnsMessageBytes || counters.udpQueries >= LIMITS.udpDNSQueries) {
        return;
      }
      counters.udpQueries += 1;
      answerDnsQuery(message, dnsContext)
        .then((answer) => {
          if (answer !== null && answer.length <= LIMITS.dnsMessageBytes) {
            udp.send(answer, remote.port, remote.address, () => {});
          }
        })
        .catch(() => {})
        .finally(() => {
          counters.udpQueries -= 1;
        });
    });
    const udpListening = new Promise((resolve, reject) => {
      udp.once('error', reject);
      udp.bind(options.dnsPort === undefined ? 53 : options.dnsPort, config.endpoint.address, () => {
        udp.removeListener('error', reject);
        udp.on('error', fatal);
        resolve(udp.address());
      });
    });
    listening.push(udpListening.then((address) => {
      addresses.udpDNS = address;
    }));

    // TCP DNS.
    const tcpDNS = net.createServer((socket) => serveTcpDns(socket, dnsContext, timers));
    tcpDNS.maxConnections = LIMITS.tcpDNSConnections;
    servers.push(tcpDNS);
    listening.push(listen(tcpDNS, options.dnsPort === undefined ? 53 : options.dnsPort,
      config.endpoint.address).then((address) => {
      addresses.tcpDNS = address;
      tcpDNS.on('error', fatal);
    }));

    // TLS pass-through.
    const tls = net.createServer((client) => passThrough(client));
    tls.maxConnections = LIMITS.serverConnections;
    servers.push(tls);
    listening.push(listen(tls, options.tlsPort === undefined ? 443 : options.tlsPort,
      config.endpoint.address).then((address) => {
      addresses.tls = address;
      tls.on('error', fatal);
    }));

    servers.push({ close: () => udp.close() });
  }

  const passThrough = (client) => {
    client.on('error', () => client.destroy());
    const release = reserveTunnel();
    if (release === null) {
      client.destroy();
      return;
    }
    client.once('close', release);
    client.setKeepAlive(true, timers.keepAliveProbeMs);
    client.setNoDelay(true);
    const deadline = setTimeout(() => client.destroy(), timers.upstreamConnectMs);
    client.once('close', () => clearTimeout(deadline));
    const chunks = [];
    let buffered = 0;
    const onData = (chunk) => {
      chunks.push(chunk);
      buffered += chunk.length;
      const hello = parseClientHello(Buffer.concat(chunks, buffered));
      if (hello.status === 'incomplete' && buffered < LIMITS.clientHelloBytes) return;
      client.removeListener('data', onData);
      client.pause();
      const name = hello.status === 'complete' ? passThroughName(hello.serverName) : null;
      if (name === null || !policyAllows(config.policy, name, 'https', 443)) {
        client.destroy();
        return;
      }
      screener.screen(name).then(
        (address) => {
          if (client.destroyed) return;
          const upstream = connectUpstream(address, upstreamPorts.https, () => client.destroy());
          upstream.on('error', () => client.destroy());
          client.once('close', () => upstream.destroy());
          upstream.once('connect', () => {
            clearTimeout(deadline);
            upstream.setKeepAlive(true, timers.keepAliveProbeMs);
            upstream.setNoDelay(true);
            for (const side of [client, upstream]) {
              side.setTimeout(timers.idleMs, () => side.destroy());
            }
            upstream.write(Buffer.concat(chunks, buffered));
            spliceSockets(client, upstream);
            client.resume();
          });
        },
        () => client.destroy(),
      );
    };
    client.on('data', onData);
  };

  const all = Promise.all(listening).then(() => {
    ready = true;
    return addresses;
  });
  return {
    ready: all,
    close: once(() => {
      for (const server of servers) server.close();
      proxy.closeAllConnections();
    }),
    state: () => ({ ...counters, resolutions: screener.activeResolutions(), ready }),
  };
}

// One TCP DNS connection: length-framed queries answered one after another.
function serveTcpDns(socket, context, timers) {
  socket.on('error', () => socket.destroy());
  socket.setTimeout(timers.headerMs, () => socket.destroy());
  let pending = Buffer.alloc(0);
  let busy = false;
  const next = () => {
    if (busy || socket.destroyed || pending.length < 2) return;
    const length = pending.readUInt16BE(0);
    if (length < 1 || length > LIMITS.dnsMessageBytes) {
      socket.destroy();
      return;
    }
    if (pending.length < 2 + length) return;
    const message = pending.subarray(2, 2 + length);
    pending = pending.subarray(2 + length);
    busy = true;
    answerDnsQuery(Buffer.from(message), context)
      .then((answer) => {
        if (answer === null || answer.length > LIMITS.dnsMessageBytes) {
          socket.destroy();
          return;
        }
        const frame = Buffer.alloc(2);
        frame.writeUInt16BE(answer.length, 0);
        socket.write(Buffer.concat([frame, answer]));
        busy = false;
        next();
      })
      .catch(() => socket.destroy());
  };
  socket.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    if (pending.length > LIMITS.tcpDNSUnprocessedBytes) {
      socket.destroy();
      return;
    }
    next();
  });
}

function main() {
  let config;
  try {
    config = loadConfiguration(process.env, os.networkInterfaces());
  } catch (error) {
    process.stderr.write(`tavrin-egress-proxy: invalid configuration: ${error.message}\n`);
    process.exit(EXIT_INVALID_CONFIGURATION);
  }
  if (config.testPublicSubnets.length > 0) {
    process.stderr.write('tavrin-egress-proxy: test-only public subnets are in effect\n');
  }
  const proxy = startEgressProxy(config, {
    onFatal: (error) => {
      process.stderr.write(`tavrin-egress-proxy: a transparent listener failed: ${error.message}\n`);
      process.exit(EXIT_LISTENER_FAILED);
    },
  });
  proxy.ready.catch((error) => {
    process.stderr.write(`tavrin-egress-proxy: cannot listen: ${error.message}\n`);
    process.exit(EXIT_LISTENER_FAILED);
  });
  for (const signal of ['SIGTERM', 'SIGINT']) process.once(signal, () => process.exit(0));
}

if (require.main === module) {
  main();
} else {
  module.exports = {
    EGRESS_POLICY_TAG,
    PRIVATE_DNS_TAG,
    LIMITS,
    TIMERS,
    REFUSALS,
    ConfigurationError,
    ScreeningError,
    canonicalJson,
    documentHash,
    parsePolicyDocument,
    parsePrivateDNSDocument,
    parseIPv4,
    parseIPv6,
    parseIPv4Subnet,
    isPrivateConnectorIPv4,
    isBlockedIPv4,
    isBlockedIPv6,
    isBlockedAddress,
    canonicalDnsHostname,
    normalizeRequestHost,
    isBlockedName,
    policyAllows,
    makeScreener,
    screeningStatus,
    loadConfiguration,
    withoutHopByHopHeaders,
    forwardRequestHeaders,
    parseDnsQuery,
    buildDnsResponse,
    answerDnsQuery,
    parseClientHello,
    passThroughName,
    startEgressProxy,
  };
}
