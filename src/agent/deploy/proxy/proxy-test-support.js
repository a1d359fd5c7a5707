'use strict';
// Helpers shared by the proxy programs' tests: documents with their hashes, small servers on
// loopback port 0, raw clients, and wire-format builders for DNS queries and TLS ClientHellos.

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');

const GOLDEN_VECTORS = JSON.parse(
  fs.readFileSync(path.join(__dirname, 'testdata', 'egress-golden-vectors.json'), 'utf8'),
);

// { base64, sha256 } of a document's exact text under a domain tag.
function encodeDocument(text, tag) {
  const bytes = Buffer.from(text, 'utf8');
  const hash = crypto.createHash('sha256').update(tag).update(Buffer.from([0])).update(bytes);
  return { base64: bytes.toString('base64'), sha256: `sha256:${hash.digest('hex')}` };
}

function listen(server, host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, host, () => resolve(server.address().port));
  });
}

// Resolves with everything the peer sends until it closes (or `until` matches what arrived).
function collect(socket, until) {
  return new Promise((resolve) => {
    let received = Buffer.alloc(0);
    const finish = () => resolve(received.toString('latin1'));
    socket.on('data', (chunk) => {
      received = Buffer.concat([received, chunk]);
      if (until && until(received.toString('latin1'))) finish();
    });
    socket.on('close', finish);
    socket.on('error', finish);
  });
}

// Writes raw bytes to a port and resolves with the whole answer, read until the peer closes.
function rawExchange(port, bytes, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const socket = net.connect(port, host, () => socket.write(bytes));
    collect(socket).then(resolve);
  });
}

// A proxy request through `proxyPort`: { status, headers, body }.
function proxyRequest(proxyPort, target, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const request = http.request({
      host: '127.0.0.1',
      port: proxyPort,
      method,
      path: target,
      headers,
      agent: false,
    });
    request.on('response', (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () =>
        resolve({
          status: response.statusCode,
          headers: response.headers,
          body: Buffer.concat(chunks).toString('utf8'),
        }),
      );
      response.on('error', reject);
    });
    request.on('error', reject);
    request.end(body);
  });
}

// Sends CONNECT and resolves with { statusLine, head, socket } once the answer head arrived (or
// the proxy closed).
function connectThrough(proxyPort, authority, extra = Buffer.alloc(0)) {
  return new Promise((resolve) => {
    const socket = net.connect(proxyPort, '127.0.0.1', () => {
      socket.write(Buffer.concat([Buffer.from(`CONNECT ${authority} HTTP/1.1\r\nHost: ${authority}\r\n\r\n`), extra]));
    });
    let received = Buffer.alloc(0);
    const done = () => {
      socket.removeListener('data', onData);
      const text = received.toString('latin1');
      const end = text.indexOf('\r\n\r\n');
      resolve({
        statusLine: text.split('\r\n')[0],
        head: end >= 0 ? text.slice(0, end + 4) : text,
        rest: end >= 0 ? received.subarray(end + 4) : Buffer.alloc(0),
        socket,
      });
    };
    const onData = (chunk) => {
      received = Buffer.concat([received, chunk]);
      if (received.includes('\r\n\r\n')) done();
    };
    socket.on('data', onData);
    socket.once('close', done);
    socket.on('error', () => {});
  });
}

// A TCP server that echoes, and counts what it accepted.
async function echoServer() {
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    socket.pipe(socket);
  });
  const port = await listen(server);
  return { port, sockets, close: () => { for (const s of sockets) s.destroy(); server.close(); } };
}

// Waits for `condition` to hold, checking every few milliseconds, until `timeoutMs`.
async function waitFor(condition, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error('condition not met in time');
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

// A DNS query of one question.
function dnsQuery({ id = 0x1234, name, type = 1, klass = 1, recursionDesired = true, flags }) {
  const labels = name.split('.').map((label) => {
    const bytes = Buffer.from(label, 'latin1');
    return Buffer.concat([Buffer.from([bytes.length]), bytes]);
  });
  const header = Buffer.alloc(12);
  header.writeUInt16BE(id, 0);
  header.writeUInt16BE(flags === undefined ? (recursionDesired ? 0x0100 : 0) : flags, 2);
  header.writeUInt16BE(1, 4);
  const tail = Buffer.alloc(4);
  tail.writeUInt16BE(type, 0);
  tail.writeUInt16BE(klass, 2);
  return Buffer.concat([header, ...labels, Buffer.from([0]), tail]);
}

function u16(value) {
  const bytes = Buffer.alloc(2);
  bytes.writeUInt16BE(value, 0);
  return bytes;
}

function extension(type, data) {
  return Buffer.concat([u16(type), u16(data.length), data]);
}

function serverNameExtension(name) {
  const bytes = Buffer.from(name, 'latin1');
  const entry = Buffer.concat([Buffer.from([0]), u16(bytes.length), bytes]);
  return extension(0, Buffer.concat([u16(entry.length), entry]));
}

// A ClientHello in TLS records: `extensions` (a list of encoded extensions) defaults to the
// server name; `recordSize` splits the handshake message over records of that size.
function clientHello({ serverName, extensions, recordSize = 16384, cipherSuites = 2 } = {}) {
  const list = extensions || (serverName === undefined ? [] : [serverNameExtension(serverName)]);
  const extensionBytes = Buffer.concat(list);
  const body = Buffer.concat([
    Buffer.from([3, 3]),
    crypto.randomBytes(32),
    Buffer.from([0]),
    u16(cipherSuites),
    Buffer.alloc(cipherSuites, 0x13),
    Buffer.from([1, 0]),
    u16(extensionBytes.length),
    extensionBytes,
  ]);
  const length = Buffer.alloc(3);
  length.writeUIntBE(body.length, 0, 3);
  const message = Buffer.concat([Buffer.from([1]), length, body]);
  const records = [];
  for (let offset = 0; offset < message.length; offset += recordSize) {
    const fragment = message.subarray(offset, offset + recordSize);
    records.push(Buffer.from([22, 3, 1]), u16(fragment.length), fragment);
  }
  return Buffer.concat(records);
}

module.exports = {
  GOLDEN_VECTORS,
  encodeDocument,
  listen,
  collect,
  rawExchange,
  proxyRequest,
  connectThrough,
  echoServer,
  waitFor,
  dnsQuery,
  extension,
  serverNameExtension,
  clientHello,
};
