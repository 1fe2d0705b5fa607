/* The resource module's entry point: it has nothing to set up. */
int __stdcall ResourceModuleEntry(void* instance, unsigned reason, void* reserved) {
  (void)instance; (void)reason; (void)reserved;
  return 1;
}
