// libzip, opened on its first call. The functions of <zip.h> that the program calls are
// defined here and pass the call on to the library, which is opened once (dlopen) by
// whichever call comes first: a process that never reads or writes a ZIP archive does
// not load libzip, nor OpenSSL's shared library and the compressors that libzip brings.
// Where libzip cannot be opened, every call fails the way libzip reports a failure (no
// archive, -1, ZIP_ER_INTERNAL) and its error texts say why; nothing aborts.
#include <dlfcn.h>
#include <zip.h>

#include <string>

namespace {

struct Library {
  void* handle = nullptr;
  std::string error;
};

const Library& library() {
  static const Library lib = [] {
    Library l;
    l.handle = dlopen("libzip.so.4", RTLD_NOW | RTLD_LOCAL);
    if (l.handle == nullptr) {
      const char* why = dlerror();
      l.error = std::string("libzip could not be loaded: ") + (why != nullptr ? why : "unknown error");
    }
    return l;
  }();
  return lib;
}

// The library's own function `name`, or null where it cannot be had.
template <typename Fn>
Fn* find(const char* name) {
  const Library& lib = library();
  return lib.handle == nullptr ? nullptr : reinterpret_cast<Fn*>(dlsym(lib.handle, name));
}

void set_internal(int* code) {
  if (code != nullptr) *code = ZIP_ER_INTERNAL;
}

void set_internal(zip_error_t* error) {
  if (error != nullptr) error->zip_err = ZIP_ER_INTERNAL;
}

}  // namespace

// The body of a passed-on call: `fail` is what the call returns where the library's
// function cannot be had.
#define OMBRIX_ZIP_PASS(name, fail, ...)                               \
  static decltype(&::name) const real = find<decltype(::name)>(#name); \
  if (real == nullptr) return fail;                                    \
  return real(__VA_ARGS__)

extern "C" {

zip_t* zip_open(const char* path, int flags, int* errorp) {
  static decltype(&::zip_open) const real = find<decltype(::zip_open)>("zip_open");
  if (real == nullptr) {
    set_internal(errorp);
    return nullptr;
  }
  return real(path, flags, errorp);
}

zip_t* zip_open_from_source(zip_source_t* src, int flags, zip_error_t* error) {
  static decltype(&::zip_open_from_source) const real = find<decltype(::zip_open_from_source)>("zip_open_from_source");
  if (real == nullptr) {
    set_internal(error);
    return nullptr;
  }
  return real(src, flags, error);
}

zip_source_t* zip_source_buffer_create(const void* data, zip_uint64_t len, int freep, zip_error_t* error) {
  static decltype(&::zip_source_buffer_create) const real =
      find<decltype(::zip_source_buffer_create)>("zip_source_buffer_create");
  if (real == nullptr) {
    set_internal(error);
    return nullptr;
  }
  return real(data, len, freep, error);
}

void zip_error_init(zip_error_t* error) {
  static decltype(&::zip_error_init) const real = find<decltype(::zip_error_init)>("zip_error_init");
  if (real != nullptr) return real(error);
  *error = zip_error_t{ZIP_ER_OK, 0, nullptr};
}

void zip_error_fini(zip_error_t* error) {
  static decltype(&::zip_error_fini) const real = find<decltype(::zip_error_fini)>("zip_error_fini");
  if (real != nullptr) real(error);
}

const char* zip_error_strerror(zip_error_t* error) {
  OMBRIX_ZIP_PASS(zip_error_strerror, library().error.c_str(), error);
}

const char* zip_strerror(zip_t* za) { OMBRIX_ZIP_PASS(zip_strerror, library().error.c_str(), za); }

int zip_close(zip_t* za) { OMBRIX_ZIP_PASS(zip_close, -1, za); }

void zip_discard(zip_t* za) { OMBRIX_ZIP_PASS(zip_discard, void(), za); }

zip_int64_t zip_dir_add(zip_t* za, const char* name, zip_flags_t flags) {
  OMBRIX_ZIP_PASS(zip_dir_add, -1, za, name, flags);
}

zip_int64_t zip_file_add(zip_t* za, const char* name, zip_source_t* src, zip_flags_t flags) {
  OMBRIX_ZIP_PASS(zip_file_add, -1, za, name, src, flags);
}

int zip_delete(zip_t* za, zip_uint64_t index) { OMBRIX_ZIP_PASS(zip_delete, -1, za, index); }

int zip_file_replace(zip_t* za, zip_uint64_t index, zip_source_t* src, zip_flags_t flags) {
  OMBRIX_ZIP_PASS(zip_file_replace, -1, za, index, src, flags);
}

int zip_file_set_dostime(zip_t* za, zip_uint64_t index, zip_uint16_t time, zip_uint16_t date, zip_flags_t flags) {
  OMBRIX_ZIP_PASS(zip_file_set_dostime, -1, za, index, time, date, flags);
}

int zip_file_set_external_attributes(zip_t* za, zip_uint64_t index, zip_flags_t flags, zip_uint8_t opsys,
                                     zip_uint32_t attributes) {
  OMBRIX_ZIP_PASS(zip_file_set_external_attributes, -1, za, index, flags, opsys, attributes);
}

int zip_set_file_compression(zip_t* za, zip_uint64_t index, zip_int32_t method, zip_uint32_t level) {
  OMBRIX_ZIP_PASS(zip_set_file_compression, -1, za, index, method, level);
}

zip_file_t* zip_fopen_index(zip_t* za, zip_uint64_t index, zip_flags_t flags) {
  OMBRIX_ZIP_PASS(zip_fopen_index, nullptr, za, index, flags);
}

zip_int64_t zip_fread(zip_file_t* file, void* buf, zip_uint64_t len) { OMBRIX_ZIP_PASS(zip_fread, -1, file, buf, len); }

int zip_fclose(zip_file_t* file) { OMBRIX_ZIP_PASS(zip_fclose, -1, file); }

zip_int64_t zip_get_num_entries(zip_t* za, zip_flags_t flags) { OMBRIX_ZIP_PASS(zip_get_num_entries, -1, za, flags); }

const char* zip_get_name(zip_t* za, zip_uint64_t index, zip_flags_t flags) {
  OMBRIX_ZIP_PASS(zip_get_name, nullptr, za, index, flags);
}

void zip_stat_init(zip_stat_t* st) { OMBRIX_ZIP_PASS(zip_stat_init, void(), st); }

int zip_stat_index(zip_t* za, zip_uint64_t index, zip_flags_t flags, zip_stat_t* st) {
  OMBRIX_ZIP_PASS(zip_stat_index, -1, za, index, flags, st);
}

zip_source_t* zip_source_buffer(zip_t* za, const void* data, zip_uint64_t len, int freep) {
  OMBRIX_ZIP_PASS(zip_source_buffer, nullptr, za, data, len, freep);
}

zip_source_t* zip_source_file(zip_t* za, const char* name, zip_uint64_t start, zip_int64_t len) {
  OMBRIX_ZIP_PASS(zip_source_file, nullptr, za, name, start, len);
}

void zip_source_free(zip_source_t* src) { OMBRIX_ZIP_PASS(zip_source_free, void(), src); }

void zip_source_keep(zip_source_t* src) { OMBRIX_ZIP_PASS(zip_source_keep, void(), src); }

int zip_source_open(zip_source_t* src) { OMBRIX_ZIP_PASS(zip_source_open, -1, src); }

zip_int64_t zip_source_read(zip_source_t* src, void* data, zip_uint64_t len) {
  OMBRIX_ZIP_PASS(zip_source_read, -1, src, data, len);
}

int zip_source_close(zip_source_t* src) { OMBRIX_ZIP_PASS(zip_source_close, -1, src); }

int zip_source_stat(zip_source_t* src, zip_stat_t* st) { OMBRIX_ZIP_PASS(zip_source_stat, -1, src, st); }

}  // extern "C"
