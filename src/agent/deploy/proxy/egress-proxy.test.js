'use strict';

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const dgram = require('node:dgram');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');

const egress = require('./tavrin-egress-proxy.js');
const support = require('./proxy-test-support.js');

const { GOLDEN_VECTORS, encodeDocument } = support;
const PROGRAM = path.join(__dirname, 'tavrin-egress-proxy.js');

function policyText(mode, rules) {
  return JSON.stringify({ mode, rules, schema: 'tavrin.egress-policy.v1' });
}

function policyEnv(text) {
  const { base64, sha256 } = encodeDocument(text, egress.EGRESS_POLICY_TAG);
  return { TAVRIN_EGRESS_POLICY_B64: base64, TAVRIN_EGRESS_POLICY_SHA256: sha256 };
}

function dnsEnv(text) {
  const { base64, sha256 } = encodeDocument(text, egress.PRIVATE_DNS_TAG);
  return { TAVRIN_PRIVATE_DNS_B64: base64, TAVRIN_PRIVATE_DNS_SHA256: sha256 };
}

const httpsRule = (hostname) => ({ hostname, port: 443, scheme: 'https' });
const httpRule = (hostname) => ({ hostname, port: 80, scheme: 'http' });
const INTERFACES = {
  eth0: [{ address: '10.30.0.5', family: 'IPv4', internal: false }],
  eth1: [{ address: '172.20.0.7', family: 'IPv4', internal: false }],
  lo: [{ address: '127.0.0.1', family: 'IPv4', internal: true }],
};

describe('documents agree with the agent', () => {
  it('uses the golden tags', () => {
    assert.equal(egress.EGRESS_POLICY_TAG, GOLDEN_VECTORS.egressPolicyTag);
    assert.equal(egress.PRIVATE_DNS_TAG, GOLDEN_VECTORS.privateDNSMappingTag);
  });

  it('accepts every golden policy and rebuilds its bytes and hash', () => {
    for (const vector of GOLDEN_VECTORS.policies) {
      const policy = egress.parsePolicyDocument(vector.base64, vector.sha256);
      assert.equal(policy.mode, vector.mode, vector.name);
      const rebuilt = egress.canonicalJson({ schema: 'tavrin.egress-policy.v1', rules: vector.rules, mode: vector.mode });
      assert.equal(rebuilt, vector.canonicalJSON, vector.name);
      assert.equal(Buffer.from(rebuilt).toString('base64'), vector.base64, vector.name);
      assert.equal(egress.documentHash(egress.EGRESS_POLICY_TAG, Buffer.from(rebuilt)), vector.sha256);
    }
  });

  it('accepts every golden private DNS mapping and rebuilds its bytes and hash', () => {
    for (const vector of GOLDEN_VECTORS.privateDNSMappings) {
      const mapping = egress.parsePrivateDNSDocument(vector.base64, vector.sha256);
      const records = JSON.parse(vector.canonicalJSON).records;
      assert.deepEqual([...mapping.entries()], records.map((r) => [r.hostname, r.ipv4]), vector.name);
      assert.equal(egress.canonicalJson({ schema: 'tavrin.private-dns.v2', records }), vector.canonicalJSON);
      assert.equal(egress.documentHash(egress.PRIVATE_DNS_TAG, Buffer.from(vector.canonicalJSON)), vector.sha256);
    }
  });

  it('canonicalises host names as the agent does', () => {
    for (const vector of GOLDEN_VECTORS.hostnames) {
      assert.equal(egress.canonicalDnsHostname(vector.input), vector.canonical, JSON.stringify(vector.input));
    }
  });
});

describe('configuration at start', () => {
  const denyAll = policyText('deny_all', []);
  const allowList = policyText('allow_list', [httpsRule('api.example.net')]);
  const publicHTTPS = policyText('public_https', []);
  const mapping = JSON.stringify({ records: [{ hostname: 'pg.db.tavrin.internal', ipv4: '10.9.0.2' }], schema: 'tavrin.private-dns.v2' });

  it('refuses what it cannot verify', () => {
    const good = policyEnv(allowList);
    const cases = [
      ['nothing at all', {}],
      ['legacy together with a policy', { TAVRIN_EGRESS_LEGACY_PUBLIC: '1', ...good }],
      ['legacy flag empty', { TAVRIN_EGRESS_LEGACY_PUBLIC: '' }],
      ['legacy flag not 1', { TAVRIN_EGRESS_LEGACY_PUBLIC: 'true' }],
      ['hash only', { TAVRIN_EGRESS_POLICY_SHA256: good.TAVRIN_EGRESS_POLICY_SHA256 }],
      ['base64 without padding', { ...policyEnv(denyAll), TAVRIN_EGRESS_POLICY_B64: policyEnv(denyAll).TAVRIN_EGRESS_POLICY_B64.replace(/=+$/, '') }],
      ['base64 with a line break', { ...good, TAVRIN_EGRESS_POLICY_B64: `${good.TAVRIN_EGRESS_POLICY_B64.slice(0, 8)}\n${good.TAVRIN_EGRESS_POLICY_B64.slice(8)}` }],
      ['hash of other bytes', { ...good, TAVRIN_EGRESS_POLICY_SHA256: policyEnv(denyAll).TAVRIN_EGRESS_POLICY_SHA256 }],
      ['hash in upper case', { ...good, TAVRIN_EGRESS_POLICY_SHA256: good.TAVRIN_EGRESS_POLICY_SHA256.toUpperCase().replace('SHA256', 'sha256') }],
      ['a space after a colon', policyEnv('{"mode": "deny_all","rules":[],"schema":"tavrin.egress-policy.v1"}')],
      ['keys in another order', policyEnv('{"rules":[],"mode":"deny_all","schema":"tavrin.egress-policy.v1"}')],
      ['an extra key', policyEnv('{"extra":1,"mode":"deny_all","rules":[],"schema":"tavrin.egress-policy.v1"}')],
      ['another schema', policyEnv('{"mode":"deny_all","rules":[],"schema":"tavrin.egress-policy.v2"}')],
      ['unknown mode', policyEnv(policyText('legacy_public', []))],
      ['deny_all with a rule', policyEnv(policyText('deny_all', [httpsRule('a.example.net')]))],
      ['allow_list without rules', policyEnv(policyText('allow_list', []))],
      ['33 rules', policyEnv(policyText('allow_list', Array.from({ length: 33 }, (_, i) => httpsRule(`h${String(i).padStart(2, '0')}.example.net`))))],
      ['https on port 80', policyEnv(policyText('allow_list', [{ hostname: 'a.example.net', port: 80, scheme: 'https' }]))],
      ['upper-case host', policyEnv(policyText('allow_list', [httpsRule('A.example.net')]))],
      ['rules out of key order', policyEnv(policyText('allow_list', [httpsRule('b.example.net'), httpsRule('a.example.net')]))],
      ['a rule twice', policyEnv(policyText('allow_list', [httpsRule('a.example.net'), httpsRule('a.example.net')]))],
      ['a port written as 80.0', policyEnv('{"mode":"allow_list","rules":[{"hostname":"a.example.net","port":80.0,"scheme":"http"}],"schema":"tavrin.egress-policy.v1"}')],
      ['private DNS base64 only', { ...good, TAVRIN_PRIVATE_DNS_B64: dnsEnv(mapping).TAVRIN_PRIVATE_DNS_B64 }],
      ['private DNS to a public address', { ...good, ...dnsEnv(mapping.replace('10.9.0.2', '8.8.8.8')) }],
      ['private DNS name twice', { ...good, ...dnsEnv(JSON.stringify({ records: [{ hostname: 'a.db.tavrin.internal', ipv4: '10.0.0.1' }, { hostname: 'a.db.tavrin.internal', ipv4: '10.0.0.2' }], schema: 'tavrin.private-dns.v2' })) }],
      ['private DNS records unsorted', { ...good, ...dnsEnv(JSON.stringify({ records: [{ hostname: 'b.db.tavrin.internal', ipv4: '10.0.0.1' }, { hostname: 'a.db.tavrin.internal', ipv4: '10.0.0.2' }], schema: 'tavrin.private-dns.v2' })) }],
      ['public_https without a subnet', policyEnv(publicHTTPS)],
      ['subnet not the first address', { ...policyEnv(publicHTTPS), TAVRIN_TRANSPARENT_SUBNET: '10.30.0.5/24' }],
      ['subnet with a leading zero', { ...policyEnv(publicHTTPS), TAVRIN_TRANSPARENT_SUBNET: '010.30.0.0/24' }],
      ['prefix over 32', { ...policyEnv(publicHTTPS), TAVRIN_TRANSPARENT_SUBNET: '10.30.0.0/33' }],
      ['no address in the subnet', { ...policyEnv(publicHTTPS), TAVRIN_TRANSPARENT_SUBNET: '10.31.0.0/24' }],
      ['two addresses in the subnet', { ...policyEnv(publicHTTPS), TAVRIN_TRANSPARENT_SUBNET: '0.0.0.0/0' }],
      ['a subnet outside public_https', { ...good, TAVRIN_TRANSPARENT_SUBNET: '10.30.0.0/24' }],
      ['a subnet with legacy', { TAVRIN_EGRESS_LEGACY_PUBLIC: '1', TAVRIN_TRANSPARENT_SUBNET: '10.30.0.0/24' }],
    ];
    for (const [why, env] of cases) {
      assert.throws(() => egress.loadConfiguration(env, INTERFACES), egress.ConfigurationError, why);
    }
  });

  it('accepts each mode with what it needs', () => {
    const legacy = egress.loadConfiguration({ TAVRIN_EGRESS_LEGACY_PUBLIC: '1', ...dnsEnv(mapping) }, INTERFACES);
    assert.equal(legacy.policy, null);
    assert.equal(legacy.privateDNS.get('pg.db.tavrin.internal'), '10.9.0.2');
    const listed = egress.loadConfiguration(policyEnv(allowList), INTERFACES);
    assert.deepEqual([...listed.policy.keys], ['api.example.net:00443:https']);
    assert.equal(listed.endpoint, null);
    const transparent = egress.loadConfiguration({ ...policyEnv(publicHTTPS), TAVRIN_TRANSPARENT_SUBNET: '10.30.0.0/16' }, INTERFACES);
    assert.deepEqual(transparent.endpoint, { address: '10.30.0.5', subnet: '10.30.0.0/16' });
  });

  it('exits with 64 on invalid configuration, before it listens', () => {
    for (const env of [{ TAVRIN_EGRESS_LEGACY_PUBLIC: '1', ...policyEnv(denyAll) }, { ...policyEnv(allowList), TAVRIN_PRIVATE_DNS_B64: 'e30=' }]) {
      const result = spawnSync(process.execPath, [PROGRAM], { env: { PATH: process.env.PATH, ...env }, timeout: 10000 });
      assert.equal(result.status, 64, result.stderr.toString());
    }
  });
});

describe('destination screening', () => {
  it('blocks the special-use IPv4 blocks and nothing public', () => {
    const blocked = ['0.1.2.3', '10.0.0.1', '100.64.0.1', '100.127.255.255', '127.0.0.1', '169.254.169.254', '172.16.0.1', '172.31.255.255', '192.0.0.8', '192.0.2.1', '192.31.196.1', '192.52.193.1', '192.88.99.1', '192.168.1.1', '192.175.48.1', '198.18.0.1', '198.19.255.255', '198.51.100.7', '203.0.113.9', '224.0.0.1', '239.255.255.255', '240.0.0.1', '255.255.255.255', '01.2.3.4', '1.2.3', '1.2.3.256', 'one'];
    const open = ['1.1.1.1', '8.8.8.8', '100.63.255.255', '100.128.0.0', '172.15.255.255', '172.32.0.0', '192.0.1.1', '198.17.255.255', '198.20.0.1', '223.255.255.255'];
    for (const address of blocked) assert.equal(egress.isBlockedAddress(address), true, address);
    for (const address of open) assert.equal(egress.isBlockedAddress(address), false, address);
  });

  it('blocks the special-use IPv6 blocks, zones and mapped addresses', () => {
    const blocked = ['::', '::1', '::1.2.3.4', '::ffff:8.8.8.8', '::ffff:0:1', 'fc00::1', 'fd12::1', 'fe80::1', 'fe80::1%eth0', 'fec0::1', 'ff02::1', '100::1', '100:0:0:1::1', '64:ff9b::808:808', '64:ff9b:1::1', '2001::1', '2001:2::1', '2001:10::1', '2001:20::1', '2001:db8::1', '2002::1', '3fff::1', '5f00::1', 'not-an-address'];
    const open = ['2606:4700:4700::1111', '2001:4860:4860::8888', '2001:30::1', '2a00:1450::1', '64:ff9b:2::1'];
    for (const address of blocked) assert.equal(egress.isBlockedAddress(address), true, address);
    for (const address of open) assert.equal(egress.isBlockedAddress(address), false, address);
  });

  it('blocks the special-use names', () => {
    for (const name of ['', 'localhost', 'metadata', 'instance-data', 'example', 'invalid', 'test', 'onion', 'home.arpa', 'printer.home.arpa', 'a.localhost', 'host.docker.internal', 'metadata.google.internal', 'x.local', 'a.example', 'a.invalid', 'a.test', 'abc.onion']) {
      assert.equal(egress.isBlockedName(name), true, name);
    }
    for (const name of ['example.com', 'localhost.example.com', 'internal.example.net', 'testing.dev', 'arpa']) {
      assert.equal(egress.isBlockedName(name), false, name);
    }
  });

  it('resolves a name to its first IPv4 answer unless any answer is blocked', async () => {
    const answers = {
      'public.example.net': [{ address: '2606:4700::1', family: 6 }, { address: '1.1.1.1', family: 4 }, { address: '8.8.8.8', family: 4 }],
      'mixed.example.net': [{ address: '1.1.1.1', family: 4 }, { address: '10.0.0.1', family: 4 }],
      'v6only.example.net': [{ address: '2606:4700::1', family: 6 }],
      'empty.example.net': [],
      'bad.example.net': [{ address: '1.1.1', family: 4 }],
    };
    const screener = egress.makeScreener({
      isBlocked: egress.isBlockedAddress,
      resolve: async (name) => {
        if (!(name in answers)) throw Object.assign(new Error('not found'), { code: 'ENOTFOUND' });
        return answers[name];
      },
    });
    assert.equal(await screener.screen('public.example.net'), '1.1.1.1');
    assert.equal(await screener.screen('9.9.9.9'), '9.9.9.9');
    const failures = [
      ['mixed.example.net', 'destination_blocked', 403],
      ['v6only.example.net', 'destination_unavailable', 502],
      ['empty.example.net', 'destination_blocked', 403],
      ['bad.example.net', 'destination_blocked', 403],
      ['missing.example.net', 'resolver_error', 502],
      ['127.0.0.1', 'destination_blocked', 403],
      ['::1', 'destination_blocked', 403],
      ['service.internal', 'destination_blocked', 403],
    ];
    for (const [host, kind, status] of failures) {
      await assert.rejects(screener.screen(host), (error) => error.kind === kind && egress.screeningStatus(error) === status, host);
    }
    assert.equal(screener.activeResolutions(), 0);
  });

  it('bounds resolutions in number and time', async () => {
    const pending = [];
    const screener = egress.makeScreener({
      isBlocked: egress.isBlockedAddress,
      resolve: () => new Promise((resolve) => pending.push(resolve)),
      resolutionMs: 50,
    });
    const running = Array.from({ length: egress.LIMITS.resolutions }, (_, i) => screener.screen(`h${i}.example.net`).catch((e) => e.kind));
    await assert.rejects(screener.screen('one-more.example.net'), (error) => error.kind === 'dns_capacity' && egress.screeningStatus(error) === 502);
    const kinds = await Promise.all(running);
    assert.deepEqual(new Set(kinds), new Set(['dns_timeout']));
    assert.equal(egress.screeningStatus(new egress.ScreeningError('dns_timeout')), 504);
    assert.equal(screener.activeResolutions(), 0);
    for (const resolve of pending) resolve([{ address: '1.1.1.1', family: 4 }]);
  });

  it('decides by mode, scheme, port and rule key', () => {
    const listed = egress.loadConfiguration(policyEnv(policyText('allow_list', [httpsRule('a.example.net.eu'), httpRule('a.example.net'), httpsRule('a.example.net')])), {}).policy;
    const cases = [
      [null, 'anything.example', 'http', 8080, true],
      [{ mode: 'deny_all' }, 'a.example.net', 'https', 443, false],
      [{ mode: 'public_https' }, 'a.example.net', 'https', 443, true],
      [{ mode: 'public_https' }, 'a.example.net', 'http', 80, false],
      [{ mode: 'public_https' }, 'a.example.net', 'https', 8443, false],
      [listed, 'a.example.net', 'https', 443, true],
      [listed, 'a.example.net', 'http', 80, true],
      [listed, 'a.example.net.eu', 'http', 80, false],
      [listed, 'b.example.net', 'https', 443, false],
    ];
    for (const [policy, host, scheme, port, allowed] of cases) {
      assert.equal(egress.policyAllows(policy, host, scheme, port), allowed, `${policy && policy.mode} ${host} ${scheme} ${port}`);
    }
  });

  it('normalises request hosts', () => {
    const cases = [['[2606:4700::1]', '2606:4700::1'], ['[::FFFF:1.2.3.4]', '::ffff:1.2.3.4'], ['1.2.3.4', '1.2.3.4'], ['API.example.com', 'api.example.com'], ['bücher.example', 'xn--bcher-kva.example'], ['[not-v6]', null], ['a_b.example', null], ['', null]];
    for (const [input, expected] of cases) assert.equal(egress.normalizeRequestHost(input), expected, input);
  });
});

describe('header rules', () => {
  it('drops hop-by-hop headers and those the Connection header names', () => {
    const raw = ['Host', 'old', 'Connection', 'keep-alive, X-Secret', 'Keep-Alive', '5', 'Proxy-Authorization', 'p', 'Proxy-Connection', 'x', 'TE', 'trailers', 'Trailer', 'a', 'Transfer-Encoding', 'chunked', 'Upgrade', 'h2c', 'Proxy-Authenticate', 'b', 'X-Secret', 's', 'Accept', 'a/b', 'Accept', 'c/d'];
    assert.deepEqual(egress.forwardRequestHeaders(raw, 'api.example.net'), ['host', 'api.example.net', 'Accept', 'a/b', 'Accept', 'c/d']);
    assert.deepEqual(egress.forwardRequestHeaders(['Host', 'x'], '2606:4700::1'), ['host', '[2606:4700::1]']);
  });
});

describe('transparent DNS wire format', () => {
  it('answers an A query with one record pointing at the question', () => {
    const query = egress.parseDnsQuery(support.dnsQuery({ id: 0xbeef, name: 'API.Example.net' }));
    assert.equal(query.name, 'api.example.net');
    const answer = egress.buildDnsResponse(query, 0, '10.30.0.5');
    assert.equal(answer.toString('hex'), [
      'beef', '8180', '0001', '0001', '0000', '0000',
      Buffer.from('\x03API\x07Example\x03net\x00', 'latin1').toString('hex'), '0001', '0001',
      'c00c', '0001', '0001', '00000005', '0004', '0a1e0005',
    ].join(''));
    const refused = egress.buildDnsResponse(egress.parseDnsQuery(support.dnsQuery({ name: 'a.test', recursionDesired: false })), 5);
    assert.equal(refused.readUInt16BE(2), 0x8085);
    assert.equal(refused.readUInt16BE(6), 0);
  });

  it('ignores what it does not parse', () => {
    const good = support.dnsQuery({ name: 'a.example.net' });
    const withCount = (offset, value) => { const copy = Buffer.from(good); copy.writeUInt16BE(value, offset); return copy; };
    const compressed = Buffer.concat([good.subarray(0, 12), Buffer.from([0xc0, 0x0c, 0, 1, 0, 1])]);
    const cases = [
      ['a response', support.dnsQuery({ name: 'a.example.net', flags: 0x8100 })],
      ['opcode 2', support.dnsQuery({ name: 'a.example.net', flags: 0x1000 })],
      ['two questions', withCount(4, 2)],
      ['an answer record', withCount(6, 1)],
      ['an authority record', withCount(8, 1)],
      ['a compressed name', compressed],
      ['an underscore', support.dnsQuery({ name: '_srv.example.net' })],
      ['a hyphen at a label end', support.dnsQuery({ name: 'a-.example.net' })],
      ['a label of 64', support.dnsQuery({ name: `${'a'.repeat(64)}.net` })],
      ['a name of 255 bytes', support.dnsQuery({ name: Array.from({ length: 4 }, () => 'a'.repeat(63)).join('.') })],
      ['cut short', good.subarray(0, good.length - 1)],
      ['too short', good.subarray(0, 16)],
      ['too long', Buffer.concat([good, Buffer.alloc(4096)])],
    ];
    for (const [why, message] of cases) assert.equal(egress.parseDnsQuery(message), null, why);
    const withAdditional = Buffer.concat([withCount(10, 1), Buffer.alloc(11)]);
    assert.notEqual(egress.parseDnsQuery(withAdditional), null);
  });

  it('answers by type, mapping, block list and screening', async () => {
    const context = {
      privateDNS: new Map([['pg.db.tavrin.internal', '10.9.0.2']]),
      endpointAddress: '10.30.0.5',
      screen: async (name) => {
        if (name === 'private.example.net') throw new egress.ScreeningError('destination_blocked');
        if (name === 'slow.example.net') throw new egress.ScreeningError('dns_timeout');
        return '1.1.1.1';
      },
    };
    const ask = async (name, type = 1) => {
      const answer = await egress.answerDnsQuery(support.dnsQuery({ name, type }), context);
      return { rcode: answer.readUInt16BE(2) & 0x0f, records: answer.readUInt16BE(6), address: answer.length > 16 && answer.readUInt16BE(6) ? [...answer.subarray(answer.length - 4)].join('.') : null, ttl: answer.readUInt16BE(6) ? answer.readUInt32BE(answer.length - 10) : null };
    };
    assert.deepEqual(await ask('public.example.net'), { rcode: 0, records: 1, address: '10.30.0.5', ttl: 5 });
    assert.deepEqual(await ask('pg.db.tavrin.internal'), { rcode: 0, records: 1, address: '10.9.0.2', ttl: 5 });
    assert.deepEqual(await ask('public.example.net', 28), { rcode: 0, records: 0, address: null, ttl: null });
    assert.deepEqual(await ask('other.internal'), { rcode: 5, records: 0, address: null, ttl: null });
    assert.deepEqual(await ask('private.example.net'), { rcode: 5, records: 0, address: null, ttl: null });
    assert.deepEqual(await ask('slow.example.net'), { rcode: 2, records: 0, address: null, ttl: null });
    assert.equal(await egress.answerDnsQuery(Buffer.from('nonsense that is long enough'), context), null);
  });
});

describe('TLS ClientHello', () => {
  it('finds the server name, across records and partial buffers', () => {
    const hello = support.clientHello({ serverName: 'API.example.net', recordSize: 20 });
    assert.deepEqual(egress.parseClientHello(hello), { status: 'complete', serverName: 'API.example.net' });
    for (const cut of [3, 5, 30, hello.length - 1]) {
      assert.deepEqual(egress.parseClientHello(hello.subarray(0, cut)), { status: 'incomplete' }, `cut at ${cut}`);
    }
    assert.deepEqual(egress.parseClientHello(support.clientHello({})), { status: 'complete', serverName: null });
  });

  it('reads the ClientHello that Node sends', async () => {
    const server = net.createServer();
    const port = await support.listen(server);
    const received = new Promise((resolve) => server.once('connection', (socket) => {
      let bytes = Buffer.alloc(0);
      socket.on('data', (chunk) => {
        bytes = Buffer.concat([bytes, chunk]);
        const hello = egress.parseClientHello(bytes);
        if (hello.status !== 'incomplete') { resolve(hello); socket.destroy(); }
      });
    }));
    const client = require('node:tls').connect({ host: '127.0.0.1', port, servername: 'real.example.net' });
    client.on('error', () => {});
    assert.deepEqual(await received, { status: 'complete', serverName: 'real.example.net' });
    client.destroy();
    server.close();
  });

  it('refuses malformed hellos', () => {
    const { extension, serverNameExtension } = support;
    const good = support.clientHello({ serverName: 'a.example.net' });
    const alert = Buffer.from(good); alert[0] = 21;
    const emptyRecord = Buffer.from([22, 3, 1, 0, 0]);
    const hugeRecord = Buffer.from([22, 3, 1, 0x48, 0x01]);
    const notHello = Buffer.from(good); notHello[5] = 2;
    const twoNames = support.clientHello({ extensions: [serverNameExtension('a.example.net'), serverNameExtension('b.example.net')] });
    const shortName = support.clientHello({ extensions: [extension(0, Buffer.from([0, 2, 0, 0]))] });
    const twoEntries = support.clientHello({ extensions: [extension(0, Buffer.from([0, 8, 0, 0, 1, 0x61, 0, 0, 1, 0x62]))] });
    const badList = support.clientHello({ extensions: [extension(0, Buffer.from([0, 9, 0, 0, 1, 0x61]))] });
    const oddSuites = support.clientHello({ serverName: 'a.example.net', cipherSuites: 3 });
    // Record 5, handshake 4, version and random 34, session 1, suites 2 + 2, compression 2.
    const trailing = Buffer.from(good); trailing.writeUInt16BE(trailing.readUInt16BE(50) + 1, 50);
    for (const [why, bytes] of [['an alert record', alert], ['an empty record', emptyRecord], ['a record over 18432', hugeRecord], ['not a ClientHello', notHello], ['two server names', twoNames], ['a short server name extension', shortName], ['two name entries', twoEntries], ['a list length that does not match', badList], ['an odd cipher suite length', oddSuites], ['extensions that end early', trailing]]) {
      assert.equal(egress.parseClientHello(bytes).status, 'invalid', why);
    }
  });

  it('passes through only public DNS names', () => {
    const cases = [['API.example.net', 'api.example.net'], ['1.1.1.1', null], ['127.1', null], ['metadata.google.internal', null], ['bücher.example', null], ['a_b.example', null], [null, null]];
    for (const [name, expected] of cases) assert.equal(egress.passThroughName(name), expected, String(name));
  });
});

// --- the running proxy -------------------------------------------------------------------

// A proxy on loopback port 0 whose screening resolves every name to 127.0.0.1 (made public by
// the test-only subnet), except the names listed in `answers`.
const running = [];
after(() => {
  for (const proxy of running) proxy.close();
});

async function startProxy(env, { answers = {}, timers, upstreamPorts, interfaces = {} } = {}) {
  const config = egress.loadConfiguration({ TAVRIN_EGRESS_TEST_ONLY_PUBLIC_SUBNETS: '127.0.0.0/8', ...env }, interfaces);
  const proxy = egress.startEgressProxy(config, {
    proxyPort: 0,
    dnsPort: 0,
    tlsPort: 0,
    timers,
    upstreamPorts,
    resolve: async (name) => answers[name] || [{ address: '127.0.0.1', family: 4 }],
  });
  running.push(proxy);
  const addresses = await proxy.ready;
  return { proxy, addresses, port: addresses.proxy.port };
}

describe('forward proxy', () => {
  let upstream;
  let upstreamPort;
  let seen;
  before(async () => {
    upstream = http.createServer((request, response) => {
      seen = { method: request.method, url: request.url, rawHeaders: request.rawHeaders, body: '' };
      request.on('data', (chunk) => { seen.body += chunk; });
      request.on('end', () => {
        response.writeHead(201, ['X-Up', '1', 'Connection', 'close, X-Private', 'X-Private', 'p', 'Keep-Alive', '1']);
        response.end('from upstream');
      });
    });
    upstreamPort = await support.listen(upstream);
  });
  after(() => upstream.close());

  it('forwards an allowed plain request with clean headers', async () => {
    const { proxy, port } = await startProxy({ TAVRIN_EGRESS_LEGACY_PUBLIC: '1' }, { upstreamPorts: { http: upstreamPort } });
    const answer = await support.proxyRequest(port, 'http://API.example.net/p/a?q=1', { method: 'POST', headers: { 'X-Drop': 'd', Connection: 'X-Drop', 'Proxy-Authorization': 'secret', 'X-Keep': 'k' }, body: 'payload' });
    assert.equal(answer.status, 201);
    assert.equal(answer.body, 'from upstream');
    assert.equal(answer.headers['x-up'], '1');
    assert.equal(answer.headers['x-private'], undefined);
    assert.notEqual(answer.headers['keep-alive'], '1');
    assert.equal(seen.method, 'POST');
    assert.equal(seen.url, '/p/a?q=1');
    assert.equal(seen.body, 'payload');
    const names = seen.rawHeaders.filter((_, i) => i % 2 === 0).map((n) => n.toLowerCase());
    assert.deepEqual(names.filter((n) => n !== 'content-length' && n !== 'transfer-encoding'), ['host', 'x-keep', 'connection']);
    assert.equal(seen.rawHeaders[1], 'api.example.net');
    proxy.close();
  });

  it('refuses by mode, policy and screening, and still answers its health check', async () => {
    const deny = await startProxy(policyEnv(policyText('deny_all', [])));
    assert.equal((await support.proxyRequest(deny.port, '/__tavrin_health')).status, 204);
    const denied = await support.proxyRequest(deny.port, 'http://a.example.net/');
    assert.equal(denied.status, 403);
    assert.equal(denied.body, 'Tavrin egress policy denied this destination.\n');
    assert.equal(denied.headers['content-type'], 'text/plain');
    assert.equal(denied.headers.connection, 'close');
    assert.equal((await support.connectThrough(deny.port, 'a.example.net:443')).head, 'HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n');
    deny.proxy.close();

    const echo = await support.echoServer();
    const listed = await startProxy(policyEnv(policyText('allow_list', [httpsRule('allowed.example.net'), httpsRule('private.example.net'), httpsRule('v6.example.net')])), {
      upstreamPorts: { https: echo.port, http: upstreamPort },
      answers: { 'private.example.net': [{ address: '8.8.8.8', family: 4 }, { address: '10.0.0.1', family: 4 }], 'v6.example.net': [{ address: '2606:4700::1', family: 6 }] },
    });
    const tunnel = await support.connectThrough(listed.port, 'allowed.example.net:443', Buffer.from('early'));
    assert.equal(tunnel.head, 'HTTP/1.1 200 Connection Established\r\n\r\n');
    const echoed = tunnel.rest.length >= 5 ? tunnel.rest.toString() : await new Promise((r) => tunnel.socket.once('data', (d) => r(Buffer.concat([tunnel.rest, d]).toString())));
    assert.equal(echoed, 'early');
    tunnel.socket.destroy();
    const statusOf = async (authority) => (await support.connectThrough(listed.port, authority)).statusLine;
    assert.equal(await statusOf('allowed.example.net:8443'), 'HTTP/1.1 403 Forbidden');
    assert.equal(await statusOf('allowed.example.net'), 'HTTP/1.1 403 Forbidden');
    assert.equal(await statusOf('user@allowed.example.net:443'), 'HTTP/1.1 403 Forbidden');
    assert.equal(await statusOf('other.example.net:443'), 'HTTP/1.1 403 Forbidden');
    assert.equal(await statusOf('private.example.net:443'), 'HTTP/1.1 403 Forbidden');
    assert.equal(await statusOf('v6.example.net:443'), 'HTTP/1.1 502 Bad Gateway');
    assert.equal(await statusOf('bad_name:443'), 'HTTP/1.1 400 Bad Request');
    assert.equal((await support.proxyRequest(listed.port, 'http://allowed.example.net/')).status, 403);
    assert.equal((await support.proxyRequest(listed.port, '/relative')).status, 400);
    assert.equal((await support.proxyRequest(listed.port, 'https://allowed.example.net/')).status, 403);
    listed.proxy.close();
    echo.close();
  });

  it('refuses private and loopback targets with the real address predicate', async () => {
    const config = egress.loadConfiguration({ TAVRIN_EGRESS_LEGACY_PUBLIC: '1' }, {});
    const proxy = egress.startEgressProxy(config, { proxyPort: 0, resolve: async () => [{ address: '192.168.1.10', family: 4 }] });
    const { port } = (await proxy.ready).proxy;
    for (const target of ['http://127.0.0.1/', 'http://10.1.2.3/', 'http://[::1]/', 'http://localhost/', 'http://lan-printer.example.net/']) {
      assert.equal((await support.proxyRequest(port, target)).status, 403, target);
    }
    assert.equal((await support.connectThrough(port, '169.254.169.254:443')).statusLine, 'HTTP/1.1 403 Forbidden');
    proxy.close();
  });

  it('answers malformed and oversized requests', async () => {
    const closed = net.createServer();
    const closedPort = await support.listen(closed);
    closed.close();
    const { proxy, port } = await startProxy({ TAVRIN_EGRESS_LEGACY_PUBLIC: '1' }, { upstreamPorts: { https: closedPort } });
    assert.equal(await support.rawExchange(port, 'NOT HTTP\r\n\r\n'), 'HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n');
    assert.equal(await support.rawExchange(port, `GET http://a.example.net/ HTTP/1.1\r\nX: ${'a'.repeat(17000)}\r\n\r\n`), 'HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n\r\n');
    const many = Array.from({ length: 129 }, (_, i) => `X-${i}: v\r\n`).join('');
    const manyHeaders = await support.rawExchange(port, `GET http://a.example.net/ HTTP/1.1\r\nHost: a.example.net\r\n${many.slice(many.indexOf('\n') + 1)}\r\n`);
    assert.match(manyHeaders, /^HTTP\/1\.1 431 Request Header Fields Too Large\r\n/);
    assert.match(manyHeaders, /\r\n\r\nTavrin refused oversized proxy headers\.\n$/);
    assert.equal((await support.connectThrough(port, 'closed.example.net:443')).statusLine, 'HTTP/1.1 502 Bad Gateway');
    const tooManyForConnect = await support.rawExchange(port, `CONNECT a.example.net:443 HTTP/1.1\r\nHost: a.example.net:443\r\n${many.slice(many.indexOf('\n') + 1)}\r\n`);
    assert.equal(tooManyForConnect, 'HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n\r\n');
    proxy.close();
  });

  it('closes a client that sends no request head in time', async () => {
    const { proxy, port } = await startProxy({ TAVRIN_EGRESS_LEGACY_PUBLIC: '1' }, { timers: { headerMs: 100 } });
    const started = Date.now();
    await support.rawExchange(port, 'GET http://a.example.net/ HTTP/1.1\r\n');
    assert.ok(Date.now() - started < 5000);
    proxy.close();
  });

  it('gives 503 once requests and tunnels are at capacity, and frees slots when they end', async () => {
    const held = new Set();
    const stalled = http.createServer((request, response) => held.add(response));
    const stalledPort = await support.listen(stalled);
    const echo = await support.echoServer();
    const { proxy, port } = await startProxy({ TAVRIN_EGRESS_LEGACY_PUBLIC: '1' }, { upstreamPorts: { http: stalledPort, https: echo.port } });

    const tunnels = [];
    for (let i = 0; i < egress.LIMITS.activeTunnels; i += 1) tunnels.push(support.connectThrough(port, 'capacity.example.net:443'));
    for (const tunnel of await Promise.all(tunnels)) assert.equal(tunnel.statusLine, 'HTTP/1.1 200 Connection Established');
    assert.equal((await support.connectThrough(port, 'capacity.example.net:443')).head, 'HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n\r\n');

    const pending = [];
    for (let i = tunnels.length; i < egress.LIMITS.activeRequestsAndTunnels; i += 1) {
      pending.push(support.proxyRequest(port, 'http://capacity.example.net/').catch(() => null));
    }
    await support.waitFor(() => held.size === pending.length);
    const refused = await support.proxyRequest(port, 'http://capacity.example.net/');
    assert.equal(refused.status, 503);
    assert.equal(refused.body, 'Tavrin egress capacity is temporarily exhausted.\n');

    for (const tunnel of await Promise.all(tunnels)) tunnel.socket.destroy();
    await support.waitFor(() => proxy.state().tunnels === 0);
    for (const response of held) response.end('late');
    await Promise.all(pending);
    await support.waitFor(() => proxy.state().requests === 0);
    assert.equal((await support.connectThrough(port, 'capacity.example.net:443')).statusLine, 'HTTP/1.1 200 Connection Established');
    proxy.close();
    stalled.close();
    echo.close();
  });
});

// Resolves with the first `count` length-framed messages that arrive on `socket`.
function readFrames(socket, count) {
  return new Promise((resolve, reject) => {
    let bytes = Buffer.alloc(0);
    socket.on('data', (chunk) => {
      bytes = Buffer.concat([bytes, chunk]);
      const frames = [];
      let offset = 0;
      while (offset + 2 <= bytes.length && offset + 2 + bytes.readUInt16BE(offset) <= bytes.length) {
        frames.push(bytes.subarray(offset + 2, offset + 2 + bytes.readUInt16BE(offset)));
        offset += 2 + bytes.readUInt16BE(offset);
      }
      if (frames.length >= count) resolve(frames);
    });
    socket.on('close', () => reject(new Error('closed before the answers arrived')));
  });
}

describe('transparent mode', () => {
  const transparentEnv = { ...policyEnv(policyText('public_https', [])), ...dnsEnv(JSON.stringify({ records: [{ hostname: 'pg.db.tavrin.internal', ipv4: '10.9.0.2' }], schema: 'tavrin.private-dns.v2' })), TAVRIN_TRANSPARENT_SUBNET: '127.0.0.0/8' };
  const interfaces = { test: [{ address: '127.0.0.1', family: 'IPv4', internal: false }] };
  let transparent;
  let received;
  let upstream;
  before(async () => {
    received = [];
    upstream = net.createServer((socket) => {
      let bytes = Buffer.alloc(0);
      socket.on('data', (chunk) => {
        bytes = Buffer.concat([bytes, chunk]);
        received.push(bytes);
        socket.write('server hello');
      });
      socket.on('error', () => {});
    });
    const upstreamPort = await support.listen(upstream);
    transparent = await startProxy(transparentEnv, { interfaces, upstreamPorts: { https: upstreamPort } });
  });
  after(() => {
    transparent.proxy.close();
    upstream.close();
  });

  it('serves only its health check on the forward port, on loopback', async () => {
    assert.equal(transparent.addresses.proxy.address, '127.0.0.1');
    assert.equal((await support.proxyRequest(transparent.port, '/__tavrin_health')).status, 204);
    assert.equal((await support.proxyRequest(transparent.port, 'http://a.example.net/')).status, 403);
    assert.equal((await support.connectThrough(transparent.port, 'a.example.net:443')).statusLine, 'HTTP/1.1 403 Forbidden');
  });

  it('answers DNS over UDP and TCP', async () => {
    const socket = dgram.createSocket('udp4');
    const udpAnswer = await new Promise((resolve) => {
      socket.once('message', resolve);
      socket.send(support.dnsQuery({ id: 7, name: 'public.example.net' }), transparent.addresses.udpDNS.port, '127.0.0.1');
    });
    socket.close();
    assert.equal(udpAnswer.readUInt16BE(0), 7);
    assert.deepEqual([...udpAnswer.subarray(udpAnswer.length - 4)], [127, 0, 0, 1]);

    const frame = (message) => Buffer.concat([Buffer.from([message.length >> 8, message.length & 0xff]), message]);
    const two = Buffer.concat([frame(support.dnsQuery({ id: 1, name: 'pg.db.tavrin.internal' })), frame(support.dnsQuery({ id: 2, name: 'x.local' }))]);
    const tcp = net.connect(transparent.addresses.tcpDNS.port, '127.0.0.1', () => tcp.write(two));
    const [first, second] = await readFrames(tcp, 2);
    tcp.destroy();
    assert.equal(first.readUInt16BE(0), 1);
    assert.deepEqual([...first.subarray(first.length - 4)], [10, 9, 0, 2]);
    assert.equal(second.readUInt16BE(0), 2);
    assert.equal(second.readUInt16BE(2) & 0x0f, 5);

    assert.equal(await support.rawExchange(transparent.addresses.tcpDNS.port, Buffer.from([0, 0])), '');
    assert.equal(await support.rawExchange(transparent.addresses.tcpDNS.port, Buffer.from([0x10, 0x01])), '');
  });

  it('passes a ClientHello with a public server name through byte for byte', async () => {
    const hello = support.clientHello({ serverName: 'public.example.net', recordSize: 50 });
    const client = net.connect(transparent.addresses.tls.port, '127.0.0.1', () => {
      client.write(hello.subarray(0, 10));
      setImmediate(() => client.write(hello.subarray(10)));
    });
    const answer = await support.collect(client, (text) => text.includes('server hello'));
    assert.match(answer, /^server hello/);
    await support.waitFor(() => received.length > 0 && received.at(-1).equals(hello));
    client.destroy();
  });

  it('closes a ClientHello without a server name or for a blocked one', async () => {
    for (const hello of [support.clientHello({}), support.clientHello({ serverName: 'metadata.google.internal' }), support.clientHello({ serverName: '8.8.8.8' }), Buffer.from('GET / HTTP/1.1\r\n\r\n')]) {
      assert.equal(await support.rawExchange(transparent.addresses.tls.port, hello), '');
    }
    await support.waitFor(() => transparent.proxy.state().tunnels === 0);
  });
});
