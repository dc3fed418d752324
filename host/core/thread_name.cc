// Names for the host's threads.
#include "core/thread_name.h"

#include <pthread.h>

namespace quar_core {

std::string thread_name_cut(std::string_view name)
{
  if (name.size() <= kThreadNameMax)
    return std::string(name);
  size_t keep = kThreadNameMax;
  // Step back over continuation bytes so that a character is never split.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
    --keep;
  return std::string(name.substr(0, keep));
}

void name_this_thread(std::string_view name)
{
  const std::string cut = thread_name_cut(name);
  pthread_setname_np(pthread_self(), cut.c_str());
}

} // namespace quar_core
