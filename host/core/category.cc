// Attribute lists: named text values kept in the order appended.
#include "quar/category.h"

#include <cstring>

#include "quar/memory.h"

// Each category and each variable lives in one zeroed heap block, its texts copied right behind
// the header, so callers keep their own strings and one free releases a whole record. Variables
// are made detached, then linked through next into a category, whose destruction frees them too.
// Lookups walk that chain in order and return pointers into the blocks, valid until these are
// destroyed. Nothing here locks.
struct quar_category {
  const char *name;
  const char *filename;
  int lineno;
  struct quar_variable *first;
  struct quar_variable *last;
  // the texts of name and filename follow
};

namespace {

// A variable block: the public record first, then where it was defined, then
// the texts of name, value and filename.
struct VariableBlock {
  // Must stay first: callers hold only this address, and quar_variables_destroy casts it back to
  // the block.
  struct quar_variable pub;
  const char *filename;
};

// Returns the place past the NUL, where the next text goes: "ab" copied at offset 0 gives offset
// 3.
char *copy_after(char *dest, const char *text, size_t length)
{
  std::memcpy(dest, text, length);
  dest[length] = '\0';
  return dest + length + 1;
}

} // namespace

struct quar_category *quar_category_new(const char *name, const char *filename, int lineno)
{
  if (!name)
    name = "";
  if (!filename)
    filename = "";
  size_t name_len = std::strlen(name), file_len = std::strlen(filename);
  // Name "general" and filename "a.conf" add 8 + 7 = 15 bytes to the struct. Zeroing leaves first
  // and last null, the empty list.
  auto *category = static_cast<struct quar_category *>(
      __quar_calloc(1, sizeof(struct quar_category) + name_len + 1 + file_len + 1, QUAR_LOCATION));
  if (!category)
    return nullptr;
  char *text = reinterpret_cast<char *>(category + 1);
  category->name = text;
  text = copy_after(text, name, name_len);
  category->filename = text;
  copy_after(text, filename, file_len);
  category->lineno = lineno;
  return category;
}

const char *quar_category_name(const struct quar_category *category) { return category ? category->name : ""; }

const char *quar_category_filename(const struct quar_category *category)
{
  return category ? category->filename : "";
}

int quar_category_lineno(const struct quar_category *category) { return category ? category->lineno : -1; }

// filename is stored with the variable; file, line and function only tell the allocator who asked.
struct quar_variable *_quar_variable_new(const char *name, const char *value, const char *filename, const char *file,
                                         int line, const char *function)
{
  if (!name)
    name = "";
  if (!value)
    value = "";
  if (!filename)
    filename = "";
  size_t name_len = std::strlen(name), value_len = std::strlen(value), file_len = std::strlen(filename);
  auto *block = static_cast<VariableBlock *>(
      __quar_calloc(1, sizeof(VariableBlock) + name_len + 1 + value_len + 1 + file_len + 1, file, line, function));
  if (!block)
    return nullptr;
  char *text = reinterpret_cast<char *>(block + 1);
  block->pub.name = text;
  text = copy_after(text, name, name_len);
  block->pub.value = text;
  text = copy_after(text, value, value_len);
  block->filename = text;
  copy_after(text, filename, file_len);
  block->pub.next = nullptr;
  return &block->pub;
}

// On a null argument nothing is linked and the variable stays the caller's. It must not be in the
// list already: appending the current last again would link it to itself, and the tail walk would
// never end.
void quar_variable_append(struct quar_category *category, struct quar_variable *variable)
{
  if (!category || !variable)
    return;
  if (category->last)
    category->last->next = variable;
  else
    category->first = variable;
  // variable may head a chain: after appending a->b->c, last is c, so the next append does not cut
  // off b and c.
  struct quar_variable *tail = variable;
  while (tail->next)
    tail = tail->next;
  category->last = tail;
}

// With duplicate names the one appended first wins. Null means absent; a variable made without a
// value yields "".
const char *quar_variable_find(const struct quar_category *category, const char *name)
{
  if (!category || !name)
    return nullptr;
  // The first bytes compared first: most names differ there, and a driver
  // looks up its attributes for every report.
  for (const struct quar_variable *v = category->first; v; v = v->next)
    if (v->name[0] == name[0] && std::strcmp(v->name, name) == 0)
      return v->value;
  return nullptr;
}

struct quar_variable *quar_category_first(struct quar_category *category)
{
  return category ? category->first : nullptr;
}

void quar_variables_destroy(struct quar_variable *variable)
{
  while (variable) {
    // Read before the free, which takes the link with it.
    struct quar_variable *next = variable->next;
    // The public record is the first member of its block.
    __quar_free(reinterpret_cast<VariableBlock *>(variable), QUAR_LOCATION);
    variable = next;
  }
}

void quar_category_destroy(struct quar_category *category)
{
  if (!category)
    return;
  // Variables go first, since the head of their chain is stored in the category's own block.
  quar_variables_destroy(category->first);
  __quar_free(category, QUAR_LOCATION);
}
