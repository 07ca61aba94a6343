// HTTP/2 over TLS for the stand-in API: the same checks and figures as its HTTP/1.1 side,
// every stream of a connection served by the connection's one thread.
#pragma once

#include <openssl/ssl.h>

namespace orvex::bench {

class LoadServer;

// Lets the handshake choose "h2" when the client offers it, else "http/1.1".
void OfferHttp2(SSL_CTX *tls);
// The handshake on `ssl` is done and chose "h2".
bool SpeaksHttp2(SSL *ssl);
// Serves the connection's streams until the peer closes it or stays silent too long.
void ServeHttp2(LoadServer &server, int fd, SSL *ssl);

} // namespace orvex::bench
