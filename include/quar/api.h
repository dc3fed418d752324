/*
 * quar host API: common definitions.
 *
 * Every header under quar/ is plain C, usable from C and C++. Calls whose
 * name starts with "__quar_" or "__refo_" take the caller's source location
 * (file, line, function) as their last arguments; the unprefixed macros
 * beside them fill it in.
 */
#ifndef QUAR_API_H
#define QUAR_API_H

#ifdef __cplusplus
#define QUAR_BEGIN_DECLS extern "C" {
#define QUAR_END_DECLS }
#else
#define QUAR_BEGIN_DECLS
#define QUAR_END_DECLS
#endif

/* Marks a symbol that libquar exports; everything else in it is hidden. */
#define QUAR_API __attribute__((visibility("default")))

#define QUAR_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

/* The caller's source location, as the location-taking calls expect it. */
#define QUAR_LOCATION __FILE__, __LINE__, __func__

#endif /* QUAR_API_H */
