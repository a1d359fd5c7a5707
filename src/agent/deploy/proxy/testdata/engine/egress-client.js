// The application side of the egress engine tests: runs the checks of one scenario through the
// egress proxy and prints their outcomes as one JSON object.
const dns = require('node:dns');
const http = require('node:http');
const net = require('node:net');
const tls = require('node:tls');

const env = process.env;
const proxyHost = env.PROXY_HOST;
const upstream = env.UPSTREAM_NAME;
const ca = env.TLS_CA;

function withDeadline(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what} timed out`)), ms); }),
  ]);
}

// CONNECT through the proxy: { status, socket } once the answer head arrived.
function connectThrough(authority) {
  return withDeadline(new Promise((resolve) => {
    const socket = net.connect(3128, proxyHost, () => socket.write(`CONNECT ${authority} HTTP/1.1\r\nHost: ${authority}\r\n\r\n`));
    let head = '';
    const onData = (chunk) => {
      head += chunk.toString('latin1');
      if (head.includes('\r\n\r\n')) {
        socket.removeListener('data', onData);
        resolve({ status: head.split('\r\n')[0], socket });
      }
    };
    socket.on('data', onData);
    socket.on('error', () => resolve({ status: 'error', socket }));
    socket.on('close', () => resolve({ status: head.split('\r\n')[0] || 'closed', socket }));
  }), 30000, `CONNECT ${authority}`);
}

// A TLS exchange with the upstream over `socket` (or a fresh connection to `host`).
function tlsGet({ socket, host, servername }) {
  return withDeadline(new Promise((resolve) => {
    const options = { ca, servername, ...(socket ? { socket } : { host, port: 443 }) };
    let secured = false;
    const secure = tls.connect(options, () => {
      secured = true;
      secure.write(`GET / HTTP/1.1\r\nHost: ${servername}\r\nConnection: close\r\n\r\n`);
    });
    let text = '';
    secure.on('data', (chunk) => { text += chunk; });
    secure.on('close', () => resolve(secured ? text.split('\r\n\r\n').slice(1).join('') : 'closed'));
    secure.on('error', (error) => resolve(`error: ${error.code || error.message}`));
  }), 30000, 'TLS exchange');
}

function plainGet(target) {
  return withDeadline(new Promise((resolve) => {
    const request = http.request({ host: proxyHost, port: 3128, path: target, agent: false }, (response) => {
      let body = '';
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => resolve({ status: response.statusCode, body }));
    });
    request.on('error', (error) => resolve({ status: 0, body: error.code || error.message }));
    request.end();
  }), 30000, `GET ${target}`);
}

// The status of a request that must be refused at once; null while it is held.
function requestHeldOrRefused(target) {
  return new Promise((resolve) => {
    const request = http.request({ host: proxyHost, port: 3128, path: target, agent: false }, (response) => {
      resolve(response.statusCode);
      response.resume();
    });
    request.on('error', () => resolve('error'));
    request.end();
    setTimeout(() => resolve(null), 1500);
  });
}

const scenarios = {
  async allow_list() {
    const tunnel = await connectThrough(`${upstream}:443`);
    const tlsBody = tunnel.status === 'HTTP/1.1 200 Connection Established'
      ? await tlsGet({ socket: tunnel.socket, servername: upstream }) : null;
    return {
      tunnel: tunnel.status,
      tlsBody,
      otherPort: (await connectThrough(`${upstream}:8443`)).status,
      plainAllowed: await plainGet(`http://${upstream}/`),
      plainOtherHost: (await plainGet('http://other.example.net/')).status,
      health: (await plainGet('/__tavrin_health')).status,
    };
  },
  async real_predicate() {
    const outcomes = {};
    for (const authority of [`${upstream}:443`, '127.0.0.1:443', `${env.UPSTREAM_ADDRESS}:443`, '169.254.169.254:443', 'localhost:443']) {
      const tunnel = await connectThrough(authority);
      tunnel.socket.destroy();
      outcomes[authority.replace(env.UPSTREAM_ADDRESS, 'UPSTREAM_ADDRESS').replace(upstream, 'UPSTREAM_NAME')] = tunnel.status;
    }
    outcomes.plain = (await plainGet(`http://${upstream}/`)).status;
    return outcomes;
  },
  async deny_all() {
    return {
      connect: (await connectThrough(`${upstream}:443`)).status,
      plain: await plainGet(`http://${upstream}/`),
      health: (await plainGet('/__tavrin_health')).status,
    };
  },
  async capacity() {
    const tunnels = [];
    for (let i = 0; i < 128; i += 1) tunnels.push(connectThrough(`${env.UPSTREAM_ADDRESS}:443`));
    const opened = await Promise.all(tunnels);
    const established = opened.filter((t) => t.status === 'HTTP/1.1 200 Connection Established').length;
    const extraTunnel = (await connectThrough(`${env.UPSTREAM_ADDRESS}:443`)).status;
    const held = [];
    for (let i = 0; i < 128; i += 1) held.push(requestHeldOrRefused(`http://${env.UPSTREAM_ADDRESS}/stall`));
    const heldStatuses = await Promise.all(held);
    const extraRequest = await plainGet(`http://${env.UPSTREAM_ADDRESS}/stall`);
    for (const tunnel of opened) tunnel.socket.destroy();
    await new Promise((resolve) => setTimeout(resolve, 200));
    const afterwards = (await connectThrough(`${env.UPSTREAM_ADDRESS}:443`)).status;
    return {
      established,
      extraTunnel,
      held: heldStatuses.filter((s) => s === null).length,
      extraRequest,
      afterwards,
    };
  },
  async public_https() {
    const resolver = new dns.promises.Resolver({ timeout: 5000, tries: 1 });
    resolver.setServers([proxyHost]);
    const settle = (promise) => promise.then((value) => value, (error) => error.code);
    const lookup = await settle(dns.promises.lookup(upstream, { family: 4 }).then((a) => a.address));
    return {
      lookup,
      a: await settle(resolver.resolve4(upstream, { ttl: true })),
      aaaa: await settle(resolver.resolve6(upstream)),
      privateName: await settle(resolver.resolve4(env.PRIVATE_NAME)),
      blockedName: await settle(resolver.resolve4('metadata.google.internal')),
      tlsBody: await tlsGet({ host: upstream, servername: upstream }),
      withoutServerName: await tlsGet({ host: proxyHost, servername: '' }),
      forwardPort: await withDeadline(new Promise((resolve) => {
        const socket = net.connect(3128, proxyHost, () => { socket.destroy(); resolve('open'); });
        socket.on('error', (error) => resolve(error.code));
      }), 10000, 'forward port'),
    };
  },
};

scenarios[env.SCENARIO]().then(
  (result) => {
    process.stdout.write(`${JSON.stringify(result)}\n`);
    process.exit(0);
  },
  (error) => {
    process.stderr.write(`${error.stack}\n`);
    process.exit(1);
  },
);
