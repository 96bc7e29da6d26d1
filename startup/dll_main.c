/* The DllMain that a DLL of the clang-cl builds gets when it defines none, as vcruntime gives one: a
 * library member, which the linker takes only where no object of the DLL defines DllMain. */

int __stdcall DllMain(void* hModule, unsigned long reason, void* pReserved);

int __stdcall DllMain(void* hModule, unsigned long reason, void* pReserved)
{
    (void)hModule;
    (void)reason;
    (void)pReserved;
    return 1;
}
