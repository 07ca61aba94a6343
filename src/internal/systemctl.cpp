/*
 * Runs the given program with its arguments and deliberately drops the result.
 */
#include "internal/systemctl.hpp"

#include "platform/process.hpp"

namespace orvex {

void RunSystemctl(const std::vector<std::string> &args, std::string_view program) {
  (void)process::Run(program, args, process::Output::Discarded);
}

} // namespace orvex
