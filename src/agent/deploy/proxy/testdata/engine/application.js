// The application behind the ingress proxy in the engine tests: tells what it received.
const http = require('node:http');

const server = http.createServer((request, response) => {
  const body = JSON.stringify({ method: request.method, url: request.url, rawHeaders: request.rawHeaders });
  response.writeHead(200, { 'Content-Type': 'application/json', 'Keep-Alive': 'timeout=99', 'X-App': 'yes' });
  response.end(body);
});
server.on('upgrade', (request, socket, head) => {
  const seen = Buffer.from(JSON.stringify(request.rawHeaders)).toString('base64');
  socket.write(`HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: test\r\nX-Seen: ${seen}\r\n\r\n`);
  if (head.length > 0) socket.write(`echo:${head}`);
  socket.on('data', (chunk) => socket.write(`echo:${chunk}`));
});
server.listen(Number(process.env.PORT), '0.0.0.0');
