// The parts of libarchive the program uses, loaded at their first use.
#include <archive.h>
#include <archive_entry.h>

#include "base/dynlib.h"

namespace {

// constinit sets the library handle at compile time, so it is ready before any forwarder can run,
// even during static initialisation elsewhere. It names libarchive by its shared-object name.
constinit tv::base::Library lib{"libarchive.so.13"};

}  // namespace

// Each line gives the return type, the name, the parameter list, the argument list and the value
// returned when the library cannot be loaded. The VOID form has no value. The fallbacks read as
// libarchive's own failures: nullptr from the constructors, ARCHIVE_FATAL from status calls, 0
// from archive_entry_filetype. archive_error_string returns a message, so a caller reporting an
// error still has text to show.
TV_LAZY_FORWARD(struct archive*, archive_read_new, (void), (), nullptr)
TV_LAZY_FORWARD(int, archive_read_support_filter_gzip, (struct archive * a), (a), ARCHIVE_FATAL)
TV_LAZY_FORWARD(int, archive_read_support_format_tar, (struct archive * a), (a), ARCHIVE_FATAL)
TV_LAZY_FORWARD(int, archive_read_open_fd, (struct archive * a, int fd, size_t block),
                (a, fd, block), ARCHIVE_FATAL)
TV_LAZY_FORWARD(int, archive_read_next_header, (struct archive * a, struct archive_entry** e),
                (a, e), ARCHIVE_FATAL)
TV_LAZY_FORWARD(la_ssize_t, archive_read_data, (struct archive * a, void* buf, size_t size),
                (a, buf, size), ARCHIVE_FATAL)
TV_LAZY_FORWARD(int, archive_read_data_skip, (struct archive * a), (a), ARCHIVE_FATAL)
TV_LAZY_FORWARD(int, archive_read_free, (struct archive * a), (a), ARCHIVE_FATAL)
TV_LAZY_FORWARD(struct archive*, archive_write_new, (void), (), nullptr)
TV_LAZY_FORWARD(int, archive_write_add_filter_gzip, (struct archive * a), (a), ARCHIVE_FATAL)
TV_LAZY_FORWARD(int, archive_write_set_format_pax_restricted, (struct archive * a), (a),
                ARCHIVE_FATAL)
TV_LAZY_FORWARD(int, archive_write_open,
                (struct archive * a, void* data, archive_open_callback* open,
                 archive_write_callback* write, archive_close_callback* close),
                (a, data, open, write, close), ARCHIVE_FATAL)
TV_LAZY_FORWARD(int, archive_write_header, (struct archive * a, struct archive_entry* e), (a, e),
                ARCHIVE_FATAL)
TV_LAZY_FORWARD(la_ssize_t, archive_write_data, (struct archive * a, const void* buf, size_t size),
                (a, buf, size), ARCHIVE_FATAL)
TV_LAZY_FORWARD(int, archive_write_close, (struct archive * a), (a), ARCHIVE_FATAL)
TV_LAZY_FORWARD(int, archive_write_free, (struct archive * a), (a), ARCHIVE_FATAL)
TV_LAZY_FORWARD(const char*, archive_error_string, (struct archive * a), (a),
                "the archive library could not be loaded")
TV_LAZY_FORWARD(struct archive_entry*, archive_entry_new, (void), (), nullptr)
TV_LAZY_FORWARD_VOID(archive_entry_free, (struct archive_entry * e), (e))
TV_LAZY_FORWARD(const char*, archive_entry_pathname, (struct archive_entry * e), (e), nullptr)
TV_LAZY_FORWARD(const char*, archive_entry_hardlink, (struct archive_entry * e), (e), nullptr)
TV_LAZY_FORWARD(__LA_MODE_T, archive_entry_filetype, (struct archive_entry * e), (e), 0)
TV_LAZY_FORWARD_VOID(archive_entry_set_pathname, (struct archive_entry * e, const char* p), (e, p))
TV_LAZY_FORWARD_VOID(archive_entry_set_symlink, (struct archive_entry * e, const char* p), (e, p))
TV_LAZY_FORWARD_VOID(archive_entry_set_filetype, (struct archive_entry * e, unsigned int t), (e, t))
TV_LAZY_FORWARD_VOID(archive_entry_set_perm, (struct archive_entry * e, __LA_MODE_T m), (e, m))
TV_LAZY_FORWARD_VOID(archive_entry_set_size, (struct archive_entry * e, la_int64_t s), (e, s))
