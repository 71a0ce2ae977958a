// The second unit of the index's probe library.
namespace probe {

int twice(int x)
{
    return x * 2;
}

namespace {

__attribute__((noinline)) int hidden(int x)
{
    return twice(x) - 1;
}

} // namespace

int second_function(int x)
{
    return hidden(x) + hidden(x + 1);
}

} // namespace probe
