module m(g_input, e_input, o);
	input [0:0] g_input;
	input [0:0] e_input;
	output o;
	XOR g (.A(g_input[0]), .B(e_input[0]), .Z(o));
endmodule
