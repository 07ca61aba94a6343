// An HTTP/2-only server over TLS on 127.0.0.1 for tests (Node.js's own http2 module).
//   node h2_server.js CERT KEY DELAY_MS [LATER_HANDSHAKE_MS]
// Prints "PORT <port>" once listening, then one line per request once its body is whole:
//   "REQ <connection> <in flight when it arrived> <method> <path> <sha256 of the body>"
// Answers each request with 201 after DELAY_MS. A path that begins with "/stall" is never read
// (its flow-control window stays closed); one that begins with "/slow" is read a piece every
// 100 ms; after answering one that begins with "/goaway" the connection says GOAWAY, as a
// server being reloaded does, and closes once its open streams are done. With
// LATER_HANDSHAKE_MS every connection after the first is accepted at once but its handshake
// waits that long, as over a slow link. Ends on SIGTERM or when stdin closes.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const http2 = require('http2');
const net = require('net');

const [cert, key, delay, laterHandshake = '0'] = process.argv.slice(2);
let connections = 0;
let inFlight = 0;
const server = http2.createSecureServer({
  cert : fs.readFileSync(cert),
  key : fs.readFileSync(key),
  allowHTTP1 : false,
  settings : {maxConcurrentStreams : 100},
});
server.on('session', (session) => { session.connectionId = ++connections; });
server.on('stream', (stream, headers) => {
  const path = headers[':path'];
  if (path.startsWith('/stall')) {
    stream.pause();
    stream.on('error', () => {});
    return;
  }
  const atOnce = ++inFlight;
  const hash = crypto.createHash('sha256');
  stream.on('data', (chunk) => {
    hash.update(chunk);
    if (path.startsWith('/slow')) {
      stream.pause();
      setTimeout(() => stream.resume(), 100);
    }
  });
  stream.on('end', () => {
    process.stdout.write(`REQ ${stream.session.connectionId} ${atOnce} ${headers[':method']} ` +
                         `${headers[':path']} ${hash.digest('hex')}\n`);
    setTimeout(() => {
      --inFlight;
      if (!stream.destroyed) {
        stream.respond({':status' : 201});
        stream.end();
        if (path.startsWith('/goaway')) {
          stream.session.close();
        }
      }
    }, Number(delay));
  });
  stream.on('error', () => {});
});
const announce = (port) => process.stdout.write(`PORT ${port}\n`);
server.listen(0, '127.0.0.1', () => {
  if (Number(laterHandshake) === 0) {
    announce(server.address().port);
    return;
  }
  // In front of the server: the client's first bytes wait unread in the socket until then.
  let accepted = 0;
  const front = net.createServer((client) => {
    const forward = () => {
      if (client.destroyed) {
        return;
      }
      const back = net.connect(server.address().port, '127.0.0.1');
      const end = () => {
        client.destroy();
        back.destroy();
      };
      for (const socket of [client, back]) {
        socket.on('error', end);
        socket.on('close', end);
      }
      client.pipe(back);
      back.pipe(client);
    };
    if (++accepted === 1) {
      forward();
    } else {
      setTimeout(forward, Number(laterHandshake));
    }
  });
  front.listen(0, '127.0.0.1', () => announce(front.address().port));
});
process.on('SIGTERM', () => process.exit(0));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
