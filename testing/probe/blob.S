/* The bulk of the benchmark kernel: real code and data, so that the frame
   compresses like a kernel does. */
	.section .rodata.blob, "a"
	.incbin BLOB_PATH
	.section .note.GNU-stack, "", @progbits
