/*
 * quar host API: attribute lists.
 *
 * A category is a list of named text values (variables), in the order they
 * were appended: a device's attributes, a probe's input, a discovery item's
 * attributes. Variables keep copies of their name and value.
 */
#ifndef QUAR_CATEGORY_H
#define QUAR_CATEGORY_H

#include "quar/api.h"

QUAR_BEGIN_DECLS

struct quar_variable {
  const char *name;
  const char *value;
  struct quar_variable *next; /* the next variable of the list, or NULL */
};

struct quar_category;

/* A new empty list. name and filename are copied (NULL reads as ""); lineno
 * is where it was defined, -1 when nowhere. Freed with quar_category_destroy.
 * NULL on failure. */
QUAR_API struct quar_category *quar_category_new(const char *name, const char *filename, int lineno);

/* The list's name and where it came from. */
QUAR_API const char *quar_category_name(const struct quar_category *category);
QUAR_API const char *quar_category_filename(const struct quar_category *category);
QUAR_API int quar_category_lineno(const struct quar_category *category);

/* A new variable holding copies of name and value (NULL reads as "");
 * filename names where it was defined. Owned by the caller until appended;
 * NULL on failure. */
QUAR_API struct quar_variable *_quar_variable_new(const char *name, const char *value, const char *filename,
                                                  const char *file, int line, const char *function);
#define quar_variable_new(name, value, filename) _quar_variable_new((name), (value), (filename), QUAR_LOCATION)

/* Appends variable (and any variables linked after it) at the end of the
 * list, which takes them over. NULL category or variable is a no-op. */
QUAR_API void quar_variable_append(struct quar_category *category, struct quar_variable *variable);

/* The value of the first variable called name, or NULL. The text belongs to
 * the list. */
QUAR_API const char *quar_variable_find(const struct quar_category *category, const char *name);

/* The first variable; the rest follow its next links. NULL when empty. */
QUAR_API struct quar_variable *quar_category_first(struct quar_category *category);

/* Frees a variable chain that no list took over. */
QUAR_API void quar_variables_destroy(struct quar_variable *variable);

/* Frees the list with all its variables. NULL is a no-op. */
QUAR_API void quar_category_destroy(struct quar_category *category);

QUAR_END_DECLS

#endif /* QUAR_CATEGORY_H */
