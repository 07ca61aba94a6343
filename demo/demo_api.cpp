// A stand-in for the incident web API: prints every record and form it receives.
// Usage: orvex-demo-api [port [rejected-id]]   (port 0 or none picks a free one; the port is
// printed first; a PDF form whose incidentId is rejected-id is answered 400, as a rejection)
#include <cstdio>
#include <cstdlib>
#include <httplib.h>
#include <string>

// Compact JSON laid out with two-blank indentation, for a person to read; strings untouched.
std::string pretty(const std::string &compact) {
  // {"a":[]} becomes three lines: "{", then "a": [] indented by two blanks, then "}". The input
  // has to be compact, since blanks between tokens would be copied along.
  std::string out;
  int depth = 0;
  bool inString = false;
  const auto newline = [&out, &depth] { out += '\n' + std::string(2 * depth, ' '); };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (inString) {
      out += c;
      // The character after a backslash is copied unseen, so an escaped quote does not end the
      // string.
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
    case '"':
      inString = true;
      out += c;
      break;
    case '{':
    case '[':
      out += c;
      if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
        out += compact[++i]; // an empty container stays on its line
      } else {
        ++depth;
        newline();
      }
      break;
    case '}':
    case ']':
      // The depth drops before the line break, which puts the closing bracket under the line that
      // opened it.
      --depth;
      newline();
      out += c;
      break;
    case ',':
      out += c;
      newline();
      break;
    case ':':
      out += ": ";
      break;
    default:
      out += c;
    }
  }
  return out;
}

int main(int argc, char **argv) {
  httplib::Server server;
  const std::string rejected = argc > 2 ? argv[2] : "";
  const auto authorised = [](const httplib::Request &request) {
    // Only the scheme is checked, so whichever key follows it is accepted.
    return request.get_header_value("Authorization").starts_with("Bearer ");
  };

  server.Put("/api/incident/generic",
             [&](const httplib::Request &request, httplib::Response &response) {
               std::printf("--- PUT /api/incident/generic (%s, %zu bytes)\n%s\n",
                           request.get_header_value("Content-Type").c_str(), request.body.size(),
                           pretty(request.body).c_str());
               // Output to a pipe or file is buffered in blocks; flushing shows each request as it
               // comes. Printing precedes the key check, so requests answered 401 are shown too.
               std::fflush(stdout);
               response.status = authorised(request) ? 200 : 401;
             });
  server.Put(
      "/api/incident/pdf", [&](const httplib::Request &request, httplib::Response &response) {
        // A field the form lacks comes back empty and is printed as "" or 0 bytes.
        const auto id = request.get_file_value("incidentId");
        const auto file = request.get_file_value("file");
        // The first 19 characters are exactly "multipart/form-data", which leaves out the
        // boundary.
        std::printf("--- PUT /api/incident/pdf (%s)\n"
                    "  form field incidentId: \"%s\"\n"
                    "  form field file:       filename \"%s\", %zu bytes, %s\n",
                    request.get_header_value("Content-Type").substr(0, 19).c_str(),
                    id.content.c_str(), file.filename.c_str(), file.content.size(),
                    file.content.starts_with("%PDF") ? "a PDF document" : "not a PDF document");
        std::fflush(stdout);
        // A missing key outranks the rejection: without a bearer header even the rejected id gets
        // 401. An empty rejected id switches the 400 off, so a form without an incidentId is not
        // caught by it.
        response.status = !authorised(request)                          ? 401
                          : !rejected.empty() && id.content == rejected ? 400
                                                                        : 200;
      });

  // atoi turns text that is not a number into 0, which also picks a free port.
  int port = argc > 1 ? std::atoi(argv[1]) : 0;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  // A failure of either way of binding ends up here, as does a negative port.
  if (port <= 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
    return 1;
  }
  // Printed only after binding, when the port chosen by the system is known; the flush lets a
  // waiting script read it at once.
  std::printf("listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  // Blocks while the server runs.
  return server.listen_after_bind() ? 0 : 1;
}
