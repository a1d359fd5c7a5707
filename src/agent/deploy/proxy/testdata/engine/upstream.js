// The destination server of the egress engine tests: HTTPS on 443 with the certificate it is
// given, plain HTTP on 80 where "/stall" never answers.
const http = require('node:http');
const https = require('node:https');

const name = process.env.SERVER_NAME;
https
  .createServer({ cert: process.env.TLS_CERT, key: process.env.TLS_KEY }, (request, response) => {
    response.end(`hello over tls from ${name}`);
  })
  .listen(443, '0.0.0.0');
const plain = http.createServer((request, response) => {
  if (request.url === '/stall') return;
  response.end(`hello over http, host ${request.headers.host}`);
});
plain.maxConnections = 1000;
plain.listen(80, '0.0.0.0');
