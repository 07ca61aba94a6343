// The files a burst drops into the watched directories, and what the server must receive for
// each: incident documents of about 3 KB and PDFs of about 200 KB, four to one.
#pragma once

#include "load_server.hpp"
#include "platform/error.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace orvex::bench {

// How the program under test sends a JSON document: as the daemon's mapped record, or as it
// was read (the Node.js script).
enum class JsonForm { MappedRecord, AsRead };

// The incident document number `index`: compact JSON, about 3 KB, its case number unique.
std::string IncidentDocument(int index);

// What the server receives for that document, and the key it knows it by.
struct JsonUpload {
  std::string key;
  std::string body;
};
Result<JsonUpload> ExpectedJson(const std::string &document, JsonForm form);

class Burst {
public:
  // `files` files, every fifth a PDF, numbered from `firstIndex` (case numbers and PDF names
  // stay unique across bursts that start apart). Their expectations are registered with `server`.
  static Result<Burst> Make(int files, const std::string &jsonDir, const std::string &pdfDir,
                            JsonForm form, LoadServer &server, int firstIndex = 0);

  std::size_t size() const { return files_.size(); }
  std::size_t pdfCount() const;
  std::uint64_t bytes() const;
  // Creates, writes and closes file `i` in one go, as a program dropping a finished file does.
  Status write(std::size_t i) const;

private:
  struct File {
    int index;
    bool pdf;
    std::string path;
  };
  std::string pdfHead(int index) const;

  std::vector<File> files_;
  std::string pdfBody_; // what every PDF holds after its own first line
};

} // namespace orvex::bench
