// Bound at load time to helper_dll.dll, which must lie beside it.
#include <stdio.h>

__declspec(dllimport) int HelperAnswer(void);

int main(void)
{
    printf("answer=%d\n", HelperAnswer());
    return 0;
}
