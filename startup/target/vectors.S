@ Exception vector page and reset code of the handset image. The boot loader
@ enters at the first byte (0x1600000) with the image already in RAM. IRQ
@ and FIQ stay masked in every mode; nothing returns from agent_main.

        .syntax unified
        .arm

        .equ PSR_SVC, 0xD3              @ supervisor, IRQ and FIQ masked
        .equ PSR_UND, 0xDB              @ undefined, masked
        .equ PSR_ABT, 0xD7              @ abort, masked
        .equ STACK_TOP, 0x050F0000      @ all modes, below the page table
        .equ PAGE_TABLE, 0x050F0000
        .equ HANDLER_WORDS, 0x00000100
        .equ CTRL_BOOT, 0x0005207A      @ high vectors, alignment faults, write buffer; MMU and caches off
        .equ CTRL_HIGH_VECTORS, 1 << 13
        .equ CTRL_ALIGN, 1 << 1
        .equ CTRL_MMU, 1 << 0
        .equ CTRL_CACHES_WB, 0x100C      @ data cache, write buffer, instruction cache

        .section .vectors, "ax"
        .global _vectors
_vectors:
        b       reset_entry
        b       .                       @ undefined instruction
        b       .                       @ software interrupt
        b       .                       @ prefetch abort
        b       .                       @ data abort
        b       .                       @ reserved
        b       .                       @ IRQ
        b       .                       @ FIQ

        .text
        .global reset_entry
        .type   reset_entry, %function
reset_entry:
        @ 1. Four chipset registers to 0, in this order.
        mov     r0, #0
        ldr     r1, =0xAB240800
        str     r0, [r1]
        ldr     r1, =0xAB250800
        str     r0, [r1]
        ldr     r1, =0xAA001000
        str     r0, [r1]
        ldr     r1, =0xA0300000
        str     r0, [r1]

        @ 2. Low vectors and no alignment checking while the handler words go in.
        mrc     p15, 0, r0, c1, c0, 0
        bic     r0, r0, #CTRL_HIGH_VECTORS
        bic     r0, r0, #CTRL_ALIGN
        mcr     p15, 0, r0, c1, c0, 0

        @ 3. Handler words: reset, undefined, prefetch abort, data abort
        @    (0x108, the software interrupt's, is left alone).
        ldr     r1, =HANDLER_WORDS
        ldr     r0, =_vectors
        str     r0, [r1, #0x00]
        ldr     r0, =exc_undefined
        str     r0, [r1, #0x04]
        ldr     r0, =exc_prefetch_abort
        str     r0, [r1, #0x0C]
        ldr     r0, =exc_data_abort
        str     r0, [r1, #0x10]

        @ 4. Stacks of the supervisor, undefined and abort modes.
        msr     cpsr_c, #PSR_SVC
        ldr     sp, =STACK_TOP
        msr     cpsr_c, #PSR_UND
        ldr     sp, =STACK_TOP
        msr     cpsr_c, #PSR_ABT
        ldr     sp, =STACK_TOP
        msr     cpsr_c, #PSR_SVC

        @ 5. Zero-initialised data, one word at a time.
        ldr     r0, =__bss_start
        ldr     r1, =__bss_end
        mov     r2, #0
1:      cmp     r0, r1
        strlo   r2, [r0], #4
        blo     1b

        @ 6. Control register: MMU and caches off.
        ldr     r0, =CTRL_BOOT
        mcr     p15, 0, r0, c1, c0, 0

        @ 7. Translation table base and the flat page table.
        ldr     r0, =PAGE_TABLE
        mcr     p15, 0, r0, c2, c0, 0
        bl      page_table_fill

        @ 8. Clean slate: caches and TLBs invalidated, every domain manager,
        @    FCSE process id 0.
        mov     r0, #0
        mcr     p15, 0, r0, c7, c7, 0
        mcr     p15, 0, r0, c8, c7, 0
        mvn     r0, #0
        mcr     p15, 0, r0, c3, c0, 0
        mov     r0, #0
        mcr     p15, 0, r0, c13, c0, 0

        @ 9. MMU on (identity map: the next fetch is unaffected), caches
        @    invalidated again, then data cache, write buffer, instruction cache.
        mrc     p15, 0, r0, c1, c0, 0
        orr     r0, r0, #CTRL_MMU
        mcr     p15, 0, r0, c1, c0, 0
        mov     r1, #0
        mcr     p15, 0, r1, c7, c7, 0
        ldr     r1, =CTRL_CACHES_WB
        orr     r0, r0, r1
        mcr     p15, 0, r0, c1, c0, 0

        @ 10. agent_main() never returns; spin if it did.
        bl      _Z10agent_mainv
        b       .
        .size   reset_entry, . - reset_entry

        .global exc_undefined
        .type   exc_undefined, %function
exc_undefined:
        bl      exc_undefined_hook
        b       .

        .global exc_prefetch_abort
        .type   exc_prefetch_abort, %function
exc_prefetch_abort:
        bl      exc_prefetch_abort_hook
        b       .

        .global exc_data_abort
        .type   exc_data_abort, %function
exc_data_abort:
        bl      exc_data_abort_hook
        b       .

        .ltorg
