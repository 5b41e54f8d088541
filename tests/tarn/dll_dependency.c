/* A DLL that another DLL imports; the Wine test leaves it out, so loading that one fails with
   Windows error 126. */
__declspec(dllexport) int dependencyValue(void) {
    return 1;
}
