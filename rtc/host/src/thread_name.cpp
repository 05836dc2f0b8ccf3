#include "m1/host/thread_name.h"

#include <pthread.h>

namespace m1::host {

void set_thread_name(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

}  // namespace m1::host
