// A stand-in for the incident web API: prints every record and form it receives.
// Usage: orvex-demo-api [port]   (port 0 or none picks a free one; the port is printed first)
#include <cstdio>
#include <cstdlib>
#include <httplib.h>
#include <string>

int main(int argc, char **argv) {
  httplib::Server server;
  const auto authorised = [](const httplib::Request &request) {
    return request.get_header_value("Authorization").starts_with("Bearer ");
  };

  server.Put("/api/incident/generic", [&](const httplib::Request &request,
                                          httplib::Response &response) {
    std::printf("--- PUT /api/incident/generic (%s, %zu bytes)\n%s\n",
                request.get_header_value("Content-Type").c_str(), request.body.size(),
                request.body.c_str());
    std::fflush(stdout);
    response.status = authorised(request) ? 200 : 401;
  });
  server.Put("/api/incident/pdf", [&](const httplib::Request &request,
                                      httplib::Response &response) {
    const auto id = request.get_file_value("incidentId");
    const auto file = request.get_file_value("file");
    std::printf("--- PUT /api/incident/pdf: incidentId=\"%s\" file=\"%s\" (%zu bytes, %s)\n",
                id.content.c_str(), file.filename.c_str(), file.content.size(),
                file.content.starts_with("%PDF") ? "a PDF document" : "not a PDF document");
    std::fflush(stdout);
    response.status = authorised(request) ? 200 : 401;
  });

  int port = argc > 1 ? std::atoi(argv[1]) : 0;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
