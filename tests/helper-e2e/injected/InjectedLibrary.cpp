// A library that nobody signed: the tests load it into a signed client with LD_PRELOAD, the way code of
// someone else's would get into the application.
extern "C" int zavrinoInjectedLibraryLoaded() {
    return 1;
}
