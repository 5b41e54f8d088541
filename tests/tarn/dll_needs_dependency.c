/* A DLL whose one import is dll_dependency's. */
__declspec(dllimport) int dependencyValue(void);
__declspec(dllexport) int needsDependency(void) {
    return dependencyValue();
}
