#pragma once

#include <string>

namespace orvane::remote {

// The console client: the first line of standard input is the request, the reply goes to
// standard output, and after a started host every further line is relayed both ways. Exit
// code 0 when a reply was printed, 2 on failure with one word on standard error.
int runServiceClient(const std::string& socketPath, int in, int out, int err);

}  // namespace orvane::remote
