// The plug-in's key-API binding wrappers.
#ifndef UKEY_GLOBAL_H
#define UKEY_GLOBAL_H

// Binds qelm_api.so from the library directory: 1 when every entry was found.
int LoadQELMAPIDll();
// 1 whatever the binding answered: an instance is created without a key API
// too, and its token methods then answer -101.
int LoadAllDll();
// Keeps the key API bound, so instances still alive go on working.
void FreeAllDll();

#endif
