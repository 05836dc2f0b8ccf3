// The stored binding: whatever loads formats back to itself.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "prelogin_heartbeat/binding.h"

using namespace orvane::prelogin;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    const std::string id(64, 'a');
    const std::string key = "OrvanePreloginProd-" + std::string(32, '1');
    seeds.add("1000\t1\t" + id + "\t" + key + "\tdev\t7\t\t\t\t0\t" + id + "\t\told\t3");
    seeds.add("1000\ttrue\t\t\t\t0\t\t\t\t0\t\t\t\t0");
    seeds.add("\t2\t" + id + "\t" + key + "\tdev\t07x\t\t\t\t0\t\t\t\t-5");
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  BindingRecord record = parseBinding(bytes);
  velmora::fuzz::check(record.pending.keyVersion == 0, "pending version");
  velmora::fuzz::check(record.retired.keyName.empty(), "retired key name");
  for (const BindingSlot* slot : {&record.current, &record.pending, &record.retired}) {
    velmora::fuzz::check(slot->keyName.find('/') == std::string::npos, "key name is a plain file name");
    velmora::fuzz::check(slot->keyVersion <= INT64_MAX, "63-bit version");
  }
  // An owner with a tab cannot come out of the split; what loads saves back the same.
  velmora::fuzz::check(parseBinding(formatBinding(record)) == record, "round trip");
  return 0;
}
