/*
 * Generates the files of a burst and computes what the server has to receive for each of them.
 * Burst::Make plans paths and registers a key, digest and size per file with the server, but
 * creates no file; write() later builds the same bytes again from the file's index. That works
 * because the document and PDF head depend on the index alone and the PDF body is one buffer kept
 * by the Burst.
 */
#include "incidents.hpp"

#include "digest.hpp"
#include "internal/mapper.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/uio.h>

namespace orvex::bench {
namespace {

// The shared part of a PDF; its head comes on top, so a file is slightly larger.
constexpr std::size_t kPdfSize = 200 * 1024;

std::string department(int index) {
  std::string text = R"({"viewName":"Wache )";
  text += std::to_string(index);
  text += R"(","alarmedAt":"2026-12-15T14:05:30+01:00","caseVehicles":[)";
  text += R"({"viewName":"HLF 20","typ":"HLF"},{"viewName":"DLK 23","typ":"DLK"}]})";
  return text;
}

} // namespace

std::string IncidentDocument(int index) {
  std::string text = R"({"caseNumber":"B 1.1 261215 )";
  text += std::to_string(index);
  text += R"(","caseHeadword":"B3 Brand Wohnung","caseTime":"2026-12-15T14:05:00+01:00",)";
  text += R"("caseCategory":"B 3","caseLocation":"Lindenweg 7, 79100 Freiburg","caseLat":47.99,)";
  text += R"("caseLon":7.85,"caseInfo":"Rauchentwicklung aus Fenster im 2. OG, Personen )";
  text += R"(vermutlich noch in der Wohnung. Zufahrt über Hofeinfahrt.","caseDepartments":[)";
  // The 20 departments make up most of the document's size.
  for (int d = 0; d < 20; ++d) {
    if (d > 0) {
      text += ',';
    }
    text += department(d);
  }
  text += "]}";
  return text;
}

// The key differs with the form: caseNumber of the document as read, or incidentId of the mapped
// record. The expected body is the document unchanged or the record in compact form, so a single
// differing byte shows up in the digest.
Result<JsonUpload> ExpectedJson(const std::string &document, JsonForm form) {
  TRY_ASSIGN(json::Value parsed, json::Parse(document));
  if (!parsed.isObject()) {
    return fail("an incident document must be an object");
  }
  json::Object &object = parsed.asObject();
  if (form == JsonForm::AsRead) {
    return JsonUpload{object.at("caseNumber").asString(), document};
  }
  // Moves the object out of `parsed`, which must not be used after this.
  const json::Value record(applyMapping(std::move(object)));
  return JsonUpload{record.asObject().at("incidentId").asString(), json::WriteCompact(record)};
}

Result<Burst> Burst::Make(int files, const std::string &jsonDir, const std::string &pdfDir,
                          JsonForm form, LoadServer &server, int firstIndex) {
  InitMapper();
  Burst burst;
  burst.pdfBody_.resize(kPdfSize);
  // Filled once and shared by all PDFs, which differ only in their heads.
  RAND_bytes(reinterpret_cast<unsigned char *>(burst.pdfBody_.data()), kPdfSize);
  for (int n = 0; n < files; ++n) {
    const int i = firstIndex + n;
    // Uses n, not i, so the share of PDFs does not depend on firstIndex: 10 files have them at n =
    // 4 and n = 9.
    File file{i, n % 5 == 4, {}};
    if (file.pdf) {
      std::string name = "L-";
      name += std::to_string(i);
      name += "_alarm.pdf";
      file.path = pdfDir + "/" + name;
      const std::string head = burst.pdfHead(i);
      Sha256 digest;
      // Head first, then body, in the order write() puts them on disk.
      digest.update(head);
      digest.update(burst.pdfBody_);
      // File 14 is named "L-14_alarm.pdf" and must arrive with the incident id "L 14".
      std::string incidentId = "L ";
      incidentId += std::to_string(i);
      server.expect(name, Expectation{digest.hex(), head.size() + kPdfSize, incidentId});
    } else {
      std::string name = "incident-";
      name += std::to_string(i);
      name += ".json";
      file.path = jsonDir + "/" + name;
      TRY_ASSIGN(const JsonUpload upload, ExpectedJson(IncidentDocument(i), form));
      server.expect(upload.key, Expectation{Sha256::of(upload.body), upload.body.size(), {}});
    }
    burst.files_.push_back(std::move(file));
  }
  return burst;
}

std::string Burst::pdfHead(int index) const {
  std::string head = "%PDF-1.4\n% alarm fax ";
  head += std::to_string(index);
  head += '\n';
  return head;
}

std::size_t Burst::pdfCount() const {
  std::size_t count = 0;
  for (const File &file : files_) {
    count += file.pdf;
  }
  return count;
}

std::uint64_t Burst::bytes() const {
  std::uint64_t total = 0;
  for (const File &file : files_) {
    // Builds each document anew to measure it, so this is no cheap getter.
    total += file.pdf ? pdfHead(file.index).size() + pdfBody_.size()
                      : IncidentDocument(file.index).size();
  }
  return total;
}

Status Burst::write(std::size_t i) const {
  const File &file = files_[i];
  // O_EXCL makes an existing file an error instead of overwriting it.
  TRY_ASSIGN(fs::Fd fd, fs::Open(file.path, O_WRONLY | O_CREAT | O_EXCL, 0644));
  if (file.pdf) {
    const std::string head = pdfHead(file.index);
    iovec parts[2] = {{const_cast<char *>(head.data()), head.size()},
                      {const_cast<char *>(pdfBody_.data()), pdfBody_.size()}};
    // Head and shared body go out in one call, without first joining them in a copy of 200 KiB.
    const ssize_t written = ::writev(fd.get(), parts, 2);
    if (written != static_cast<ssize_t>(head.size() + pdfBody_.size())) {
      return failErrno("write " + file.path, errno);
    }
  } else {
    TRY(fs::WriteAll(fd.get(), IncidentDocument(file.index), file.path));
  }
  return fd.close(file.path);
}

} // namespace orvex::bench
