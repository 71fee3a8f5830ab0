; EATMEM.COM n: a resident program that keeps so much conventional memory
; that n KB stay free for the programs started after it.  DOSBox always has
; 640 KB with more than 600 KB free; this makes it a machine with less.
; Without a number, or when less than n KB are free, it keeps only itself.
; Built with: nasm -f bin -o EATMEM.COM eatmem.asm

bits 16
org 100h

        xor bx, bx                      ; n, from the command tail
        mov si, 81h
.digit:
        lodsb
        cmp al, ' '
        je .digit
        sub al, '0'
        jb .parsed
        cmp al, 9
        ja .parsed
        imul bx, bx, 10
        xor ah, ah
        add bx, ax
        jmp .digit
.parsed:
        shl bx, 6                       ; KB -> paragraphs
        mov dx, [2]                     ; the first segment beyond our block
        mov ax, cs
        sub dx, ax                      ; our block, all that is free
        sub dx, bx                      ; less n KB: the paragraphs to keep
        jb .least
        cmp dx, (theEnd - $$ + 100h + 15) / 16
        jae .keep
.least:
        mov dx, (theEnd - $$ + 100h + 15) / 16
.keep:
        mov ax, 3100h
        int 21h
theEnd:
