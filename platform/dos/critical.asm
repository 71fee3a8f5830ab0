; The critical-error handler for INT 24h.
;
; DOS calls it from inside the INT 21h service that met the error.  It never
; asks the user.  Where DOS allows it (DOS 3.1 and later, AH bit 3), the
; answer is "fail": DOS then finishes the service itself and returns it
; failed, with its own error code, and the handler notes in
; criticalErrorSeen that the failure was a critical error, so that the
; services report it as one.  DOS so discards what it could not write;
; leaving the service behind its back instead leaves the kernel's buffers
; dirty (FreeDOS writes them again at the next chance and asks the user
; then, after the program has ended).
;
; Where "fail" is not allowed, the handler takes DOS out of its
; critical-error state with the harmless service 54h, drops the INT 24h
; frame, restores the registers that DOS saved on entry to the failing
; service, and returns straight to the program's INT 21h as a failure.
;
; The stack on entry, from SP up: the INT 24h return (IP, CS, flags), the
; program's AX, BX, CX, DX, SI, DI, BP, DS, ES, and the program's INT 21h
; return (IP, CS, flags).

bits 16
cpu 386

global criticalErrorEntry, criticalErrorSeen, breakEntry
extern __data_para, dosBreak

FAIL_ALLOWED equ 08h                    ; in AH
FAIL equ 3                              ; the answer in AL

section .text

; Set to 1 at each critical error; in the code segment, where the handler
; finds it whatever DS holds.
criticalErrorSeen:
        db 0

criticalErrorEntry:
        test ah, FAIL_ALLOWED
        jz .unwind
        mov byte [cs:criticalErrorSeen], 1
        mov al, FAIL
        iret
.unwind:
        mov byte [cs:criticalErrorSeen], 1
        mov ah, 54h
        int 21h
        add sp, 6
        pop ax
        pop bx
        pop cx
        pop dx
        pop si
        pop di
        pop bp
        pop ds
        pop es
        cmp ah, 38h
        jae .carryAndZero
        ; The file-control-block services report a failure with AL = FFh.
        cmp ah, 0Fh
        jb .asItWas
        cmp ah, 13h
        jbe .fcbFailure
        cmp ah, 16h
        je .fcbFailure
        cmp ah, 17h
        je .fcbFailure
        cmp ah, 23h
        je .fcbFailure
        cmp ah, 29h
        je .fcbFailure
.asItWas:
        iret
.fcbFailure:
        mov al, 0FFh
        iret
.carryAndZero:
        xor ax, ax
        push bp
        mov bp, sp
        or byte [bp + 6], 1             ; carry in the flags of the INT 21h return
        pop bp
        iret

; The Ctrl-Break handler for INT 23h.
;
; DOS calls it, on the program's stack and with the program's registers,
; when it has seen Ctrl-C or Ctrl-Break at a DOS call.  It loads the data
; segment (a find call may run with DS elsewhere) and calls dosBreak, which
; undoes the run and ends it.  dosBreak returns only when it is running
; already (the key pressed again while it puts things back); the handler
; then returns to DOS as if nothing happened, and the call goes on.
;
; A section of its own, so that a program that installs no such handler
; (the companion's installer) links neither it nor what dosBreak needs.

section .text.break progbits alloc exec nowrite align=1

breakEntry:
        pushad
        push ds
        push es
        cld
        mov ax, cs
        add ax, __data_para
        mov ds, ax
        mov es, ax
        movzx esp, sp
        call dword dosBreak
        pop es
        pop ds
        popad
        iret

section .note.GNU-stack noalloc noexec nowrite progbits
