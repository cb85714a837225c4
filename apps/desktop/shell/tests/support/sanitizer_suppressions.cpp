// Leak reports that are not ours: the web engine and the font library keep process-lifetime
// caches that they never free, and the shallow stacks of these system libraries give nothing to
// tell those apart. Only libraries that this program never asks to allocate for it are listed,
// so a leak of our own (a GLib or GTK object we forget to release) is still reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\n";
}
