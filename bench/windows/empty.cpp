// The baseline program: everything a run or a file costs beyond this is the program's own.
int main()
{
    return 0;
}
