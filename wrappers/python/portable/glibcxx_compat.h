// Forced into every C++ file of the ICU that scripts/wheel builds for the
// portable module (g++ -include), so that the module asks no more of the
// user's libstdc++ than GCC 11's (GLIBCXX_3.4.29), which manylinux_2_34
// promises.
//
// ICU waits on a std::condition_variable while another thread runs a one-time
// initialisation. GCC 12's libstdc++ exports condition_variable::wait twice:
// under GLIBCXX_3.4.30, its default, and under GLIBCXX_3.4.11, where every
// older libstdc++ has it; since GCC 12 the old version is a wrapper that calls
// the new one and differs only in being noexcept (a thread cancelled inside
// the wait would terminate instead of unwinding: ICU never cancels threads).
// Binding the reference to the old version lets the module load on both.
//
// The directive renames only the references of a file that calls wait; a
// file that does not emits nothing for it.
#if defined(__cplusplus) && defined(__linux__) && defined(__GNUC__)
__asm__(".symver _ZNSt18condition_variable4waitERSt11unique_lockISt5mutexE,"
        "_ZNSt18condition_variable4waitERSt11unique_lockISt5mutexE@GLIBCXX_3.4.11");
#endif
