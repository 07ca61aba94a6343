// Throughput and allocations of one incident file's road through the mapper: read the file,
// decode it, map it to the incident record and encode the record.
#include "internal/mapper.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <unistd.h>

namespace {

// Every allocation of the process goes through these; the counter is read around the loop.
std::atomic<long long> allocationCount{0};

// Replaces the usual allocation path and keeps its contract of throwing on failure. The count goes
// up before the attempt, and relaxed order is enough because no other data depends on the counter.
void *countedAllocate(std::size_t size) {
  allocationCount.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be mistaken for lack of memory, so at least one byte is
  // requested.
  if (void *p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}

void *countedAllocateAligned(std::size_t size, std::align_val_t alignment) {
  allocationCount.fetch_add(1, std::memory_order_relaxed);
  const auto align = static_cast<std::size_t>(alignment);
  // Rounds up to a multiple of the alignment, as aligned_alloc() expects: 100 bytes at alignment
  // 64 become 128, and 0 bytes become 64.
  const std::size_t rounded = ((size == 0 ? 1 : size) + align - 1) / align * align;
  if (void *p = std::aligned_alloc(align, rounded)) {
    return p;
  }
  throw std::bad_alloc();
}

} // namespace

// The replacements must stand outside any namespace to take effect for the whole program, library
// code included.
void *operator new(std::size_t size) {
  return countedAllocate(size);
}
void *operator new[](std::size_t size) {
  return countedAllocate(size);
}
void *operator new(std::size_t size, std::align_val_t alignment) {
  return countedAllocateAligned(size, alignment);
}
void *operator new[](std::size_t size, std::align_val_t alignment) {
  return countedAllocateAligned(size, alignment);
}
// Both malloc() and aligned_alloc() memory is released with free(), so all the delete forms below
// can do the same. Releases are not counted.
void operator delete(void *p) noexcept {
  std::free(p);
}
void operator delete[](void *p) noexcept {
  std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void *p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void *p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void *p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

namespace {

// An incident document shaped like the alarm system's exports: the mapped members, some that
// the mapper ignores, and `departments` departments with a few vehicles each.
std::string makeDocument(int departments) {
  std::string text = R"({
  "CaseNumber": "B 1.1 240315 17",
  "case_headword": "B3 Brand Wohnung",
  "casetime": "2024-03-15T21:47:10+01:00",
  "casecategory": "b 3 / rd first responder",
  "caselocation": "Hauptstraße 5, 76137 Karlsruhe",
  "caselat": 49.00937,
  "caselon": 8.40444,
  "caseinfo": "Rauchentwicklung aus Fenster im 2. OG, Personen vermutlich in der Wohnung",
  "caseStatus": "open",
  "caseReporter": {"name": "Anrufer", "phone": "+49 721 000000"},
  "caseDepartments": [)";
  static constexpr const char *vehicleTypes[] = {"HLF", "DLK", "ELW", "RTW", "MTW"};
  for (int d = 0; d < departments; ++d) {
    const std::string number = std::to_string(d + 1);
    // Only the first department goes without a leading comma, which keeps the array valid JSON for
    // any count.
    text += d == 0 ? "\n    {" : ",\n    {";
    // The seconds run from 10 to 59 and start over, so they always have two digits: department
    // index 49 gives 59 and index 50 gives 10 again.
    text += R"("viewName": "Feuerwache )" + number + R"(", "departmentId": )" + number +
            R"(, "alarmedAt": "2024-03-15T21:47:)" + std::to_string(10 + d % 50) +
            R"(+01:00", "status": "alarmed", "address": "Feuerwehrstraße )" + number +
            R"(, 76131 Karlsruhe", "contact": "Wachleiter, Tel. +49 721 )" + number +
            R"(", "caseVehicles": [)";
    for (int v = 0; v < 4; ++v) {
      // Shifts the choice by one for each department: index 3 gets RTW, MTW, HLF and DLK.
      const char *type = vehicleTypes[(d + v) % 5];
      text += v == 0 ? "" : ", ";
      text += R"({"viewName": ")" + std::string(type) + " " + number + "/" + std::to_string(v) +
              R"(", "typ": ")" + type + R"(", "radio": "Florian )" + number + "-" +
              std::to_string(v) + R"("})";
    }
    text += "]}";
  }
  text += "\n  ]\n}\n";
  return text;
}

// A file of its own under $TMPDIR, removed when the benchmark ends.
class DocumentFile {
public:
  explicit DocumentFile(const std::string &content) {
    const char *base = std::getenv("TMPDIR");
    path_ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
            "/orvex-mapping-bench-XXXXXX";
    // mkstemp() replaces the X's in path_ itself, so afterwards path() names the file that was
    // really created.
    const int fd = ::mkstemp(path_.data());
    // A short write counts as a failure too, because a truncated document would spoil the
    // measurement.
    if (fd < 0 ||
        ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      std::perror("mapping_bench: cannot write the document");
      std::exit(1);
    }
    ::close(fd);
  }
  ~DocumentFile() { ::unlink(path_.c_str()); }
  // A copy would remove the file while the other object still uses it.
  DocumentFile(const DocumentFile &) = delete;
  DocumentFile &operator=(const DocumentFile &) = delete;
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

// The library may call this several times with different iteration counts. The document is built
// and written before the loop, so neither its time nor its allocations are measured.
void mapDocument(benchmark::State &state) {
  orvex::InitMapper();
  const std::string content = makeDocument(static_cast<int>(state.range(0)));
  const DocumentFile file(content);
  std::size_t recordBytes = 0;
  const long long allocationsBefore = allocationCount.load();
  for (auto _ : state) {
    // Read anew in every iteration, since reading the file is part of the measured path.
    auto text = orvex::fs::ReadFile(file.path());
    if (!text) {
      // The run is marked as failed and left here, so none of the figures below are reported for
      // it.
      state.SkipWithError(text.error().message().c_str());
      return;
    }
    auto document = orvex::json::Parse(*text);
    if (!document || !document->isObject()) {
      state.SkipWithError("document does not decode to an object");
      return;
    }
    const orvex::json::Object record = orvex::applyMapping(document->asObject());
    const std::string body = orvex::json::WriteCompact(record);
    recordBytes = body.size();
    // Makes the encoded record count as used, so the compiler can't drop the work that produced
    // it.
    benchmark::DoNotOptimize(body.data());
  }
  // Read before the counters are filled in, as adding those may allocate as well.
  const long long allocations = allocationCount.load() - allocationsBefore;
  // Throughput refers to the input document, not to the smaller or larger record made from it.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(content.size()));
  state.counters["document_bytes"] = static_cast<double>(content.size());
  state.counters["record_bytes"] = static_cast<double>(recordBytes);
  // kAvgIterations divides by the iteration count: 5,000 allocations in 100 iterations are shown
  // as 50.
  state.counters["allocs_per_doc"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

} // namespace

// 10 departments give a typical ~5 KB document; 2,000 give about 1 MB.
BENCHMARK(mapDocument)->Arg(10)->Arg(2000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
