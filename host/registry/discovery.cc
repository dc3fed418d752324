// Discovery items: the reference-counted answers of device probes.
#include "quar/discovery.h"

#include "quar/category.h"
#include "core/host_log.h"
#include "quar/logger.h"
#include "quar/refobj.h"
#include "quar/stringfields.h"

namespace {

// Builds reference-counted discovery items in stages: the object, its string pool, then its
// attribute list. When a later stage fails, dropping the only reference leaves the cleanup to
// destroy_item.
constexpr size_t kFieldPool = 128;  // room for the four texts of a typical answer

void destroy_item(void *obj)
{
  auto *item = static_cast<quar_discovery_item *>(obj);
  __quar_string_field_free_memory(&item->field_mgr);
  quar_category_destroy(item->attrs);
  item->attrs = nullptr;
}

} // namespace

struct quar_discovery_item *quar_discovery_item_alloc(void)
{
  auto *item = static_cast<quar_discovery_item *>(
      __refo_alloc(sizeof(quar_discovery_item), destroy_item, 0, "discovery item", QUAR_LOCATION));
  if (!item)
    return nullptr;
  // The texts point at the shared empty string before the pool exists, so none of them is ever an
  // unset pointer.
  item->interface_name = item->model = item->firmware = item->serial = __quar_string_field_empty;
  if (__quar_string_field_init(&item->field_mgr, kFieldPool, nullptr, 0, QUAR_LOCATION) != 0) {
    __refo_ref(item, -1, "discovery item", QUAR_LOCATION);
    return nullptr;
  }
  item->attrs = quar_category_new("", "", -1);
  if (!item->attrs) {
    HOST_LOG(QUAR_LOG_WARNING, "Cannot allocate the attributes of a discovery item\n");
    __refo_ref(item, -1, "discovery item", QUAR_LOCATION);
    return nullptr;
  }
  // The caller now holds the initial reference and must release it.
  return item;
}
