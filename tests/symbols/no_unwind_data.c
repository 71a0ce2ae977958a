/* A function built without unwind data: no unwinder can step past its
   frame, so a walk from the callback stops there. */
void call_without_unwind_data(void (*callback)(void))
{
    callback();
    __asm__ __volatile__("" ::: "memory"); /* a call, not a jump */
}
