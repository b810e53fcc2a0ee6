(* top = 1 (* nested *) *)
module every_gate(g_input, e_input, o);
  /* inputs /* nested */ first */
  input [2:0] g_input;
  input [2:0] e_input;
  output o;
  wire a;
  wire b;
  wire c;
  wire d;
  ANDN n0 (.A(g_input[0]), .B(e_input[0]), .Z(a));
  NANDN n1 (.A(g_input[1]), .B(e_input[1]), .Z(b));
  XOR n2 (.A(g_input[2]), .B(e_input[2]), .Z(c));
  XNOR n3 (.A(a), .B(b), .Z(d));
  OR n4 (.A(c), .B(d), .Z(o));
endmodule trailing text is not read
