// The program of a layer's link check (cmake/kuvat.cmake, kv_layer_check):
// it is linked, never run.
int main()
{
    return 0;
}
