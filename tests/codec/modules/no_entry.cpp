// A shared object under a codec module's name that lacks the root-object entry.
extern "C" __attribute__((visibility("default"))) const char* tkc_file_version() {
  return "8.0.0.2";
}
