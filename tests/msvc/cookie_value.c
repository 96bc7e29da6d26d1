/* Shows the /GS cookie that the start-up leaves and the one it makes itself: "loader" is the cookie
 * as main finds it (set by the loader, through the load configuration, or else made by the start-up),
 * "kept" is the cookie after __security_init_cookie runs again (it must keep a cookie that is set),
 * "made" is what __security_init_cookie makes when the cookie still has the image's default value,
 * as where no loader sets it. Each is printed as 0x and the cookie's hex digits. */
#include <stdint.h>
#include <stdio.h>

/* The start-up's names, reserved for the implementation. NOLINTBEGIN(bugprone-reserved-identifier) */
extern uintptr_t __security_cookie;
void __cdecl __security_init_cookie(void);
/* NOLINTEND(bugprone-reserved-identifier) */

/* Microsoft's default cookie, the value that the image carries. */
#ifdef _WIN64
#define DEFAULT_SECURITY_COOKIE 0x00002B992DDFA232ULL
#else
#define DEFAULT_SECURITY_COOKIE 0xBB40E64EUL
#endif

static void Print(const char* label, uintptr_t value)
{
    char line[32];
    size_t n = 0;
    while (*label)
        line[n++] = *label++;
    line[n++] = ' ';
    line[n++] = '0';
    line[n++] = 'x';
    for (int shift = (int)sizeof(value) * 8 - 4; shift >= 0; shift -= 4)
        line[n++] = "0123456789abcdef"[(value >> shift) & 0xF];
    line[n] = '\0';
    puts(line);
}

/* It changes the cookie, so its own frame keeps none; Print's frames begin and end with one cookie. */
__attribute__((no_stack_protector)) int main(void)
{
    Print("loader", __security_cookie);
    __security_init_cookie();
    Print("kept", __security_cookie);
    __security_cookie = DEFAULT_SECURITY_COOKIE;
    __security_init_cookie();
    Print("made", __security_cookie);
    return 0;
}
